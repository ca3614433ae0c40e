#pragma once
// How a copy ended: inserted, or the kind of failure.

#include <cstdint>

namespace client_robot::metrics {

// How a copy ended.
struct CopyOutcome {
  enum class Kind { kInserted, kServerError, kConnectionLost, kDialFailed };
  Kind kind = Kind::kInserted;
  uint16_t server_error = 0;  // the server's error number, with kServerError

  static constexpr CopyOutcome Inserted() { return {}; }
  static constexpr CopyOutcome ServerError(uint16_t number) { return {Kind::kServerError, number}; }
  static constexpr CopyOutcome ConnectionLost() { return {Kind::kConnectionLost, 0}; }
  static constexpr CopyOutcome DialFailed() { return {Kind::kDialFailed, 0}; }
};

}  // namespace client_robot::metrics
