#pragma once
// How a copy ended: inserted, or the kind of failure.

#include <cstdint>

namespace client_robot::metrics {

// How a copy ended.
struct CopyOutcome {
  enum class Kind { kInserted, kServerError, kConnectionLost, kDialFailed };
  Kind kind = Kind::kInserted;
  uint16_t server_error = 0;  // the server's error number, with kServerError
  // A failed copy whose row the table may hold all the same (copies in flight on a
  // connection that broke, with -pipeline).
  bool in_doubt = false;

  static constexpr CopyOutcome Inserted() { return {}; }
  static constexpr CopyOutcome ServerError(uint16_t number) {
    return {Kind::kServerError, number, false};
  }
  static constexpr CopyOutcome ConnectionLost() { return {Kind::kConnectionLost, 0, false}; }
  static constexpr CopyOutcome DialFailed() { return {Kind::kDialFailed, 0, false}; }
  // The same failure, its row perhaps stored all the same.
  constexpr CopyOutcome InDoubt() const { return {kind, server_error, true}; }
};

}  // namespace client_robot::metrics
