#pragma once
// What a Transaction object holds: its connection from Begin to Commit or Rollback.

#include <memory>

#include "mysql/connection.h"
#include "mysql/database.h"
#include "mysql/pool.h"

namespace client_robot::mysql {

struct Transaction::State {
  Pool* pool = nullptr;
  std::unique_ptr<Connection> conn;
  bool done = true;
};

}  // namespace client_robot::mysql
