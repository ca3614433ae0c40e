#pragma once
// The reads of table `alarm`: the template query and the latest query, run on a
// database handle, read into records and written to the statement trace.

#include <cstdint>
#include <source_location>
#include <string_view>
#include <vector>

#include "model/alarm.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

// The element filters of the template and latest queries.
struct ElementFilter {
  std::string_view ne_type;
  std::string_view ne_id;
};

// Runs the template query (at most `limit` rows). No row is not an error.
mysql::Result<std::vector<Alarm>> FindAlarms(
    mysql::Database& db, ElementFilter element, int64_t lowest_seq,
    std::source_location site = std::source_location::current());
mysql::Result<std::vector<Alarm>> FindAlarms(
    mysql::Database& db, ElementFilter element, int64_t lowest_seq, int limit,
    std::source_location site = std::source_location::current());

// Runs the latest query and reads its first row; RecordNotFound when there is none.
mysql::Result<Alarm> FindLatestAlarm(mysql::Database& db, ElementFilter element,
                                     std::source_location site = std::source_location::current());

}  // namespace client_robot::alarm_store
