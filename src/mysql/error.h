#pragma once
// Errors of the database layer: every failure carries the fixed text that callers,
// the diagnostic log and the statement trace show unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace client_robot::mysql {

// What the server reported in an error packet.
struct ServerError {
  uint16_t number = 0;
  std::string sql_state;  // five characters, or empty when the server sent none
  std::string message;

  // "Error %d (%s): %s", or "Error %d: %s" without a state.
  std::string Text() const;
  // SQL state class 08, connection exception: the server will not serve this connection
  // any further (a Galera node outside the primary component answers every statement
  // with 1047, state 08S01, say), though it may still answer.
  bool ConnectionException() const { return sql_state.size() == 5 && sql_state.starts_with("08"); }
};

enum class ErrorKind : uint8_t {
  kOther,
  kServer,             // an error packet of the server
  kBadConnection,      // nothing of the command reached the server: safe to try again
  kInvalidConnection,  // the connection broke while in use
  kRecordNotFound,     // a single-record read matched no row
  kDialFailed,         // a new connection could not be opened (dial, TLS, greeting)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}
  explicit Error(ServerError server)
      : text_(server.Text()), kind_(ErrorKind::kServer), server_(std::move(server)) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const std::optional<ServerError>& server() const { return server_; }

  // Adds a later error of the same operation: the texts are joined with "; ".
  void Append(const Error& later) {
    text_ += "; ";
    text_ += later.text_;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::optional<ServerError> server_;
};

inline Error RecordNotFound() { return Error("record not found", ErrorKind::kRecordNotFound); }

template <class T>
using Result = std::expected<T, Error>;

}  // namespace client_robot::mysql
