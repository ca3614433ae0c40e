#pragma once
// How a statement with values is prepared on the server.

#include <cstdint>

namespace client_robot::mysql {

// Once for each execution (prepared, executed, closed: four round trips for an insert
// in a transaction of its own), or kept prepared on the connection and executed again
// by later statements of the same text (three). A connection that is replaced starts
// without kept statements.
enum class Preparation : uint8_t { kPerStatement, kKept };

}  // namespace client_robot::mysql
