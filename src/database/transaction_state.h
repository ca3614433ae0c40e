#pragma once
// What a Transaction object holds: its connection from Begin to Commit or Rollback.

#include <memory>

#include "database/connection.h"
#include "database/database.h"

namespace client_robot::db {

struct Transaction::State {
  Pool* pool = nullptr;
  std::unique_ptr<Connection> conn;
  bool done = true;
};

}  // namespace client_robot::db
