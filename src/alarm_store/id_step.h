#pragma once
// The step between the keys the server gives the rows of an insert
// (auto_increment_increment: a Galera cluster sets it to its node count), read once at
// start by a run that records its rows, so that the record keeps keys given in steps as
// ranges with that step.

#include <cstdint>
#include <string>

#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

// The statement.
const std::string& IdStepSql();

// The session's auto_increment_increment, at least 1.
mysql::Result<int64_t> ReadIdStep(mysql::Database& db);

}  // namespace client_robot::alarm_store
