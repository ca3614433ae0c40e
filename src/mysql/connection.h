#pragma once
// One authenticated connection to the server: the packet stream on its socket, the
// login exchanges, text statements, server-side prepared statements and the reading
// of their replies.
//
// A connection serves one operation at a time. Its closed flag is atomic and closing
// happens once, so that a task other than the one using it may close it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/byte_stream.h"
#include "mysql/connection_settings.h"
#include "mysql/error.h"
#include "mysql/preparation.h"
#include "mysql/protocol/reply.h"
#include "mysql/value.h"

namespace client_robot::mysql {

// "driver: bad connection": nothing of the command reached the server.
Error BadConnection();
// "invalid connection": the connection broke while in use.
Error InvalidConnection();

// The state of one row set being read: its columns and the current row. Kept by the
// caller and reused from one query to the next so that reading allocates nothing once
// its storage has grown.
struct RowSet {
  std::vector<ColumnDef> columns;
  std::vector<std::string> names;
  std::vector<Cell> cells;
  std::string scratch;
  size_t column_count = 0;
  bool binary = false;         // rows of a prepared statement
  bool has_statement = false;  // a prepared statement to close once the rows are read
  uint32_t statement_id = 0;
  bool open = false;  // rows of the current result set remain to be read

  std::span<const ColumnDef> Columns() const { return {columns.data(), column_count}; }
};

class TlsContext;

class Connection {
 public:
  // Connects, reads the greeting, authenticates and sends the set-up statement. With
  // `tls`, the login and everything after it go over TLS made with that context.
  static Result<std::unique_ptr<Connection>> Open(const ParsedDescription& settings,
                                                  const TlsContext* tls = nullptr);

  explicit Connection(std::unique_ptr<ByteStream> stream);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Closes the socket without a quit command. Safe to call more than once.
  void Close();
  // Sends the quit command, when the connection is still open, and closes.
  void Quit();

  // Set once the server answered with a connection exception (SQL state class 08): the
  // connection stays open for what its user still sends, but is not used again.
  bool unusable() const { return unusable_; }

  const std::string& server_version() const { return server_version_; }
  uint32_t connection_id() const { return connection_id_; }

  // A statement without values; row sets in the reply are read and dropped.
  Result<OkPacket> ExecText(std::string_view sql);
  // Prepares, executes once with `params` and closes the statement; with
  // Preparation::kKept, executes the statement kept prepared for `sql` instead.
  Result<OkPacket> ExecPrepared(std::string_view sql, std::span<const Param> params,
                                Preparation preparation = Preparation::kPerStatement);
  Result<void> Ping();

  // Starts a query: a text statement without values, else a prepared statement (kept
  // prepared on the connection with Preparation::kKept). On success `rows` describes
  // the columns and the rows are read with NextRow.
  Result<void> StartQuery(std::string_view sql, std::span<const Param> params, RowSet& rows,
                          Preparation preparation = Preparation::kPerStatement);
  // The next row into rows.cells: true, or false at the end of the row set.
  Result<bool> NextRow(RowSet& rows);
  // Reads and drops what remains of the rows and of further result sets, and closes
  // the prepared statement.
  Result<void> FinishRows(RowSet& rows);

  // --- commands sent before the replies of earlier ones are read (mysql/pipeline.cpp),
  // which frames the commands and reads the replies itself ---
  // Writes framed commands; what the server sends meanwhile is kept for ReceiveMore.
  // `sent`: the bytes that went out, all of them on success. A failed write closes the
  // connection.
  Result<void> WriteCommands(std::string_view framed, size_t& sent);
  // The bytes received and not yet taken.
  std::span<const uint8_t> Received() const { return {rbuf_.data() + rpos_, rend_ - rpos_}; }
  void TakeReceived(size_t bytes);
  // Receives more bytes after those held, waiting for them `timeout` at most (none: without
  // limit); false when the time ran out. A failed read closes the connection. The wait may
  // last until `at_least` bytes have come, which the caller must be sure will come.
  Result<bool> ReceiveMore(std::optional<std::chrono::nanoseconds> timeout, size_t at_least = 1);
  // Closes the connection whose stream no longer lines up with the exchange; the
  // "invalid connection" error, `cause` written as a client error line.
  Error Break(std::string_view cause, std::source_location site = std::source_location::current());
  // The error of a server's error reply; marks the connection unusable on a connection
  // exception.
  Error FromServer(ServerError server);
  // The id of the statement kept prepared for `sql`, when one is.
  std::optional<uint32_t> KeptStatementOf(std::string_view sql) const {
    return has_kept_ && kept_sql_ == sql ? std::optional(kept_id_) : std::nullopt;
  }
  // The statement `id`, prepared for `sql` by a caller of its own, is the one kept prepared
  // from now on (one of another text kept before stays on the server until the connection
  // closes).
  void KeepPrepared(std::string_view sql, uint32_t id);

 private:
  // --- packet stream ---
  Result<std::span<const uint8_t>> ReadPayload();
  // Starts a command: checks the connection and resets the sequence number.
  Result<void> BeginCommand(std::source_location site = std::source_location::current());
  // Frames wbuf_ (header space + payload) and writes it. `first` marks the first
  // packet of a command, of which nothing reaching the server counts as a bad
  // connection.
  Result<void> WritePacket(bool first);
  // Writes wbuf_ as it is, framed.
  Result<void> WriteBuffer(bool first);
  void StartPayload();
  Result<void> WriteCommand();  // BeginCommand done; writes wbuf_ as a command's first packet

  Error FailInvalid(std::string_view cause, std::source_location site);
  // The error of an error packet; marks the connection unusable on a connection exception.
  Error ServerFailure(std::span<const uint8_t> payload);
  Error FailMalformed();

  // --- authentication ---
  Result<void> Authenticate(const ParsedDescription& settings, std::string scramble,
                            std::string plugin, const TlsContext* tls);
  // Sends the TLS request and runs the TLS handshake; from then on the stream is TLS.
  Result<void> StartTls(const TlsContext& tls, const std::string& host, uint32_t capabilities);
  Result<void> HandleAuthResult(std::string_view password, std::string scramble,
                                std::string plugin);
  Result<void> WriteAuthData(std::string_view data);
  // Writes the password in clear (over TLS only) and wipes the copy in the buffer.
  Result<void> WriteClearPassword(std::string_view password);

  // --- replies ---
  // Reads a result header: an OK (returned), an error, a local file request, or the
  // column count of a row set, whose column definitions are read into `rows`.
  Result<OkPacket> ReadResultHeader(RowSet* rows, bool* has_rows);
  Result<void> ReadColumns(size_t count, RowSet* rows);
  Result<void> SkipUntilEof();  // also drops further result sets
  Result<void> DiscardMoreResults(uint16_t status);
  // The status of the EOF packet that ends a row set, or the error that ends it instead.
  Result<uint16_t> StatusOrError(std::span<const uint8_t> payload);
  // The reply of a command whose rows, if any, nobody reads: its OK status.
  Result<OkPacket> ReadOkDroppingRows();
  Result<OkPacket> ReadOk();
  Error RefuseLocalFile(std::span<const uint8_t> payload);
  Result<uint32_t> Prepare(std::string_view sql, size_t param_count);
  Result<void> ExecuteStatement(uint32_t statement_id, std::span<const Param> params);
  void CloseStatement(uint32_t statement_id);
  // The id of the statement kept prepared for `sql`, prepared now when the connection
  // keeps none for that text (one kept at a time: a kept statement of another text is
  // closed first).
  Result<uint32_t> KeptStatement(std::string_view sql, size_t param_count);
  // Executes the statement kept prepared for `sql` and reads the reply's header. When
  // the server no longer knows the statement (nothing was executed), it is prepared
  // again and executed once more.
  Result<OkPacket> ExecuteKept(std::string_view sql, std::span<const Param> params, RowSet* rows,
                               bool* has_rows);

  std::unique_ptr<ByteStream> stream_;
  bool tls_ = false;  // the stream is encrypted
  std::atomic<bool> closed_{false};
  bool unusable_ = false;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  std::string joined_;  // a payload spread over several packets
  std::string wbuf_;
  uint8_t sequence_ = 0;
  std::string server_version_;
  uint32_t connection_id_ = 0;
  uint32_t server_capabilities_ = 0;
  // The statement kept prepared (Preparation::kKept): its text and id. A new
  // connection keeps none.
  std::string kept_sql_;
  uint32_t kept_id_ = 0;
  bool has_kept_ = false;
};

}  // namespace client_robot::mysql
