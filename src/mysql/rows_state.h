#pragma once
// What a Rows object holds: its connection and the row set being read.

#include <memory>

#include "mysql/connection.h"
#include "mysql/database.h"
#include "mysql/pool.h"

namespace client_robot::mysql {

struct Rows::State {
  Pool* pool = nullptr;
  // Set when the rows hold the connection for the pool; empty for the rows of a
  // transaction, which keeps its connection.
  std::unique_ptr<Connection> owned;
  Connection* conn = nullptr;
  RowSet rows;
  bool closed = true;
};

}  // namespace client_robot::mysql
