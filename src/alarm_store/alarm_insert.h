#pragma once
// The insert of one record into table `alarm`, run on a database handle and written to
// the statement trace.

#include <source_location>

#include "model/alarm.h"
#include "mysql/database.h"
#include "mysql/error.h"
#include "mysql/preparation.h"

namespace client_robot::alarm_store {

// Inserts `alarm` in a transaction of its own and stores the key the server assigned
// into `alarm.Id` when that is still 0. Errors of the commit or rollback are added to
// the outcome. `preparation` says whether the insert stays prepared on its connection.
mysql::Result<void> InsertAlarm(mysql::Database& db, Alarm& alarm,
                                std::source_location site = std::source_location::current());
mysql::Result<void> InsertAlarm(mysql::Database& db, Alarm& alarm, mysql::Preparation preparation,
                                std::source_location site = std::source_location::current());

}  // namespace client_robot::alarm_store
