/*
 * Runs the client side of a MySQL connection over a ByteStream: it connects, logs in with or
 * without TLS, sends commands and reads their replies. A command passes through BeginCommand,
 * StartPayload, an Append call that fills wbuf_, and WriteCommand; its reply comes back through
 * ReadPayload as a view that lasts only until the next read. Each such reply has to be read to its
 * end before the next command, so unwanted rows and further results are drained. StartQuery,
 * NextRow and FinishRows are called in that order on one RowSet. WriteCommands, ReceiveMore and
 * TakeReceived instead serve callers that send several framed commands before reading replies.
 */
#include "mysql/connection.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

#include "mysql/auth.h"
#include "mysql/client_error_log.h"
#include "mysql/protocol/command.h"
#include "mysql/protocol/command_batch.h"
#include "mysql/protocol/handshake.h"
#include "mysql/protocol/packet_codec.h"
#include "mysql/tls_session.h"
#include "platform/dial_target.h"

namespace client_robot::mysql {

namespace {

// Must not be zero: a full read buffer grows by doubling its size, so 16 KiB becomes 32 KiB, then
// 64 KiB.
constexpr size_t kInitialReadBuffer = 16 * 1024;
constexpr size_t kInitialWriteBuffer = 16 * 1024;

// A character set name goes into the set-up statement's text, so it may only be a
// plain name.
bool IsPlainName(std::string_view name) {
  // The name is put into the SQL text unquoted, so "utf8mb4" passes while an empty name, a space,
  // a quote or a semicolon is refused.
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Returned when the command did not reach the server at all, so it cannot have been executed.
// InvalidConnection is for the other case, where the connection broke during an exchange and the
// outcome is unknown.
Error BadConnection() { return Error("driver: bad connection", ErrorKind::kBadConnection); }

Error InvalidConnection() {
  return Error(std::string(kInvalidConnection), ErrorKind::kInvalidConnection);
}

Connection::Connection(std::unique_ptr<ByteStream> stream)
    : stream_(std::move(stream)), rbuf_(kInitialReadBuffer) {
  wbuf_.reserve(kInitialWriteBuffer);
}

Connection::~Connection() { Close(); }

// The atomic exchange lets exactly one caller close the stream, even when two threads call at once
// or the destructor follows an explicit call.
void Connection::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) stream_->Close();
}

// Skips BeginCommand on purpose: a reply left half read does not matter to a connection that is
// about to end. No reply is awaited and a failed write is ignored, since Close follows in either
// case.
void Connection::Quit() {
  if (!closed()) {
    sequence_ = 0;
    StartPayload();
    AppendSimpleCommand(wbuf_, kComQuit);
    (void)WritePacket(true);
  }
  Close();
}

// --- packet stream -----------------------------------------------------------------

Error Connection::FailInvalid(std::string_view cause, std::source_location site) {
  // The cause goes only to the log; the caller gets the general invalid-connection error, whatever
  // broke.
  LogClientError(cause, site);
  Close();
  return InvalidConnection();
}

// An error packet is a complete reply, so the stream is still in step and stays open here. When
// the server's error concerns the connection itself, unusable_ records that without closing
// anything.
Error Connection::ServerFailure(std::span<const uint8_t> payload) {
  ServerError server = ParseErrorPacket(payload);
  if (server.ConnectionException()) unusable_ = true;
  return Error(std::move(server));
}

// For a packet that arrived whole but makes no sense at this point. Nothing after it can be
// trusted to line up, so the connection is closed; unlike FailInvalid, this writes no log line.
Error Connection::FailMalformed() {
  Close();
  return MalformedPacket();
}

// Returns the next whole payload, reading from the stream only while the buffered bytes do not
// complete one. The view is valid until the next read, because that read may move, overwrite or
// reallocate the buffer. A returned payload is not empty, which is why callers look at its first
// byte without a size check.
Result<std::span<const uint8_t>> Connection::ReadPayload() {
  while (true) {
    auto extracted = ExtractPayload({rbuf_.data() + rpos_, rend_ - rpos_}, sequence_, joined_);
    if (!extracted) {
      // The stream no longer lines up with the exchange: it cannot be used again.
      Close();
      return std::unexpected(std::move(extracted.error()));
    }
    if (extracted->complete) {
      rpos_ += extracted->consumed;
      // The payload stays where it is until the next read; only the indices restart.
      if (rpos_ == rend_) rpos_ = rend_ = 0;
      // An empty payload has no marker byte to choose a case by, so it is refused here once for
      // all callers.
      if (extracted->payload.empty()) {
        return std::unexpected(FailInvalid(kMalformedPacket, std::source_location::current()));
      }
      return extracted->payload;
    }
    // Unread bytes move to the front before more are read, so space taken by consumed packets is
    // reused and the buffer doubles only when one unfinished payload fills it.
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
    auto io = stream_->ReadSome(rbuf_.data() + rend_, rbuf_.size() - rend_);
    // With no bytes moved, the stream has either ended or failed. Both happen here in the middle
    // of an exchange, so the connection cannot go on.
    if (io.bytes == 0) {
      const std::string cause = io.eof ? std::string("unexpected EOF") : "read: " + io.error;
      return std::unexpected(FailInvalid(cause, std::source_location::current()));
    }
    rend_ += io.bytes;
  }
}

// Gate for every command written through WriteCommand: the connection must be open and the
// previous reply used up. Both failures return BadConnection, since nothing of the new command has
// been sent yet.
Result<void> Connection::BeginCommand(std::source_location site) {
  if (closed()) {
    LogClientError(kInvalidConnection, site);
    return std::unexpected(BadConnection());
  }
  if (rpos_ != rend_) {
    // What is left of an earlier reply would be read as this command's reply.
    LogClientError(kBusyBuffer, site);
    Close();
    return std::unexpected(BadConnection());
  }
  sequence_ = 0;
  return {};
}

// Starts wbuf_ afresh with room for the packet header in front. The Append call that follows adds
// the payload, and framing fills in the header at the end.
void Connection::StartPayload() {
  wbuf_.clear();
  OpenCommand(wbuf_);
}

Result<void> Connection::WritePacket(bool first) {
  // wbuf_ must come from StartPayload: without the reserved header the unsigned subtraction would
  // wrap round. A payload that is too large is refused before any byte is sent, so the connection
  // stays usable.
  if (wbuf_.size() - kPacketHeaderSize > kMaxSendPayload) {
    return std::unexpected(Error(std::string(kPacketTooLarge)));
  }
  // Takes the number the exchange has reached and keeps the one after it, so login packets go on
  // counting from what the server sent last.
  sequence_ = FramePayload(wbuf_, sequence_);
  return WriteBuffer(first);
}

Result<void> Connection::WriteBuffer(bool first) {
  const auto io = stream_->WriteAll(wbuf_.data(), wbuf_.size());
  if (io.bytes == wbuf_.size()) return {};
  // `first` says that this packet opens an exchange. If none of it left, the server has seen
  // nothing and the caller gets BadConnection; after a partial write, or later in an exchange, the
  // server may have acted, so the error is InvalidConnection.
  if (io.bytes == 0 && first) {
    Close();
    return std::unexpected(BadConnection());
  }
  const std::string cause =
      !io.error.empty() ? "write: " + io.error : std::string(kMalformedPacket);
  return std::unexpected(FailInvalid(cause, std::source_location::current()));
}

// Framed as the pipeline frames each of its commands: the start of an exchange of its own.
Result<void> Connection::WriteCommand() {
  if (auto framed = CloseCommand(wbuf_, 0); !framed) return framed;
  // The command itself is packet 0, so the first packet of the reply is expected to carry number
  // 1.
  sequence_ = 1;
  return WriteBuffer(true);
}

// --- opening and authentication ----------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::Open(const ParsedDescription& settings,
                                                     const TlsContext* tls) {
  // The name is checked before connecting, so a bad setting costs no network traffic.
  const std::string charset = settings.charset.empty() ? "utf8mb4" : settings.charset;
  if (!IsPlainName(charset)) {
    return std::unexpected(Error("invalid character set name: " + charset));
  }
  auto socket = platform::TcpSocket::Connect(settings.network, settings.address);
  if (!socket) return std::unexpected(Error(std::move(socket.error())));
  auto conn = std::make_unique<Connection>(std::make_unique<SocketStream>(std::move(*socket)));

  // The server speaks first: its greeting brings the scramble, the capabilities and the plug-in
  // name that the login below depends on.
  auto payload = conn->ReadPayload();
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto greeting = ParseGreeting(*payload);
  if (!greeting) {
    conn->Close();
    return std::unexpected(std::move(greeting.error()));
  }
  conn->server_version_ = greeting->server_version;
  conn->connection_id_ = greeting->connection_id;
  conn->server_capabilities_ = greeting->capabilities;

  if (auto auth = conn->Authenticate(settings, greeting->scramble, greeting->auth_plugin, tls);
      !auth) {
    conn->Close();
    return std::unexpected(std::move(auth.error()));
  }
  // Runs after the login, since the server accepts commands only then. On failure Quit takes leave
  // of the server properly instead of just dropping the socket.
  if (auto set_up = conn->ExecText("SET NAMES " + charset); !set_up) {
    conn->Quit();
    return std::unexpected(std::move(set_up.error()));
  }
  return conn;
}

// Sends the login and follows it to the server's verdict. With TLS, the order is capability check,
// TLS request, handshake, then the response with the user name and credentials, so those travel
// encrypted. `scramble` and `plugin` are copies, because a later switch request replaces both.
Result<void> Connection::Authenticate(const ParsedDescription& settings, std::string scramble,
                                      std::string plugin, const TlsContext* tls) {
  // Nothing of the credentials may go out before the channel is known to be encrypted.
  if (tls != nullptr && (server_capabilities_ & kClientSsl) == 0) {
    return std::unexpected(Error("server does not support TLS"));
  }
  if (plugin.empty()) plugin = kNativePasswordPlugin;
  auto response = AuthResponse(plugin, scramble, settings.password, tls != nullptr);
  if (!response) {
    LogClientError("could not use requested auth plugin '" + plugin +
                   "': " + response.error().text());
    // A plug-in that cannot be used does not end the login: the native response is sent instead,
    // and a server that wants another method can still ask for it with a switch request.
    plugin = kNativePasswordPlugin;
    response = ScrambleNativePassword(scramble, settings.password);
  }
  if (tls != nullptr) {
    // The response is computed before the TLS request because its size is an input to the
    // capability flags.
    const uint32_t capabilities =
        ClientCapabilities(server_capabilities_, settings.database, response->size(), true);
    if (auto started =
            StartTls(*tls, std::string(platform::DialHost(settings.address)), capabilities);
        !started) {
      OPENSSL_cleanse(response->data(), response->size());
      return started;
    }
  }
  StartPayload();
  AppendHandshakeResponse(wbuf_, server_capabilities_, settings.user, AsBytes(*response),
                          settings.database, plugin, tls != nullptr);
  // sha256_password over TLS puts the password itself into the response.
  OPENSSL_cleanse(response->data(), response->size());
  auto written = WritePacket(true);
  // The packet in wbuf_ holds a second copy of the response. It is wiped before the write result
  // is looked at, so a failed write leaves no copy there either.
  OPENSSL_cleanse(wbuf_.data(), wbuf_.size());
  if (!written) return written;
  return HandleAuthResult(settings.password, std::move(scramble), std::move(plugin));
}

// Asks for TLS in plain text, then swaps stream_ for the encrypted stream. The request takes one
// sequence number, so after a greeting numbered 0 it is packet 1 and the login response inside TLS
// is packet 2.
Result<void> Connection::StartTls(const TlsContext& tls, const std::string& host,
                                  uint32_t capabilities) {
  StartPayload();
  AppendTlsRequest(wbuf_, capabilities);
  if (auto w = WritePacket(true); !w) return w;
  if (rpos_ != rend_) return std::unexpected(FailMalformed());  // bytes before the handshake
  // The TLS stream takes the plain one over; until the login ends only this thread
  // uses the connection.
  auto secured = tls.Handshake(std::move(stream_), host);
  if (!secured) {
    // The failed handshake has closed the socket; a closed stream stands in for it.
    stream_ = std::make_unique<SocketStream>(platform::TcpSocket());
    auto& failure = secured.error();
    if (failure.stream_failed) {
      const std::string cause =
          failure.eof ? std::string("unexpected EOF") : "tls handshake: " + failure.cause;
      return std::unexpected(FailInvalid(cause, std::source_location::current()));
    }
    Close();
    return std::unexpected(Error(std::move(failure.cause)));
  }
  stream_ = std::move(*secured);
  // Set only once the handshake has succeeded; HandleAuthResult relies on it to decide whether the
  // password itself may be sent.
  tls_ = true;
  return {};
}

// Sends a payload in the middle of the login. It is never the first packet of an exchange, so a
// failed write is reported as InvalidConnection even if no byte left.
Result<void> Connection::WriteAuthData(std::string_view data) {
  StartPayload();
  wbuf_.append(data);
  return WritePacket(false);
}

Result<void> Connection::WriteClearPassword(std::string_view password) {
  StartPayload();
  AppendClearPassword(wbuf_, password);
  auto written = WritePacket(false);
  OPENSSL_cleanse(wbuf_.data(), wbuf_.size());
  return written;
}

// Reads packets until the server accepts with OK or refuses. A switch request or extra
// authentication data is answered inside the loop, which then waits for the next packet. The
// caller closes the connection on failure, so returns here need not do it themselves.
Result<void> Connection::HandleAuthResult(std::string_view password, std::string scramble,
                                          std::string plugin) {
  bool switched = false;
  while (true) {
    auto payload = ReadPayload();
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto p = *payload;
    switch (p[0]) {
      case kOkMarker:
        if (!ParseOkPacket(p)) return std::unexpected(FailMalformed());
        return {};
      case kErrMarker: return std::unexpected(ServerFailure(p));
      case kEofMarker: {
        // Authentication switch request, followed once.
        if (switched) return std::unexpected(FailMalformed());
        switched = true;
        if (p.size() == 1) {
          plugin = kOldPasswordPlugin;  // the old form names no plug-in
          scramble.clear();
        } else {
          PayloadReader r(p.subspan(1));
          plugin = r.NulTerminated();
          std::string_view data = r.Rest();
          // The scramble usually comes with a closing NUL that is not part of it: 21 bytes become
          // 20. Hashing the extra byte would give a response the server rejects.
          if (!data.empty() && data.back() == '\0') data.remove_suffix(1);
          // Copied into the string, because `data` points into the read buffer and the scramble
          // may be needed again after further reads, for the RSA encryption.
          scramble = data;
        }
        auto response = AuthResponse(plugin, scramble, password, tls_);
        // Unlike the first response, there is no fallback here: the server has named the method it
        // insists on.
        if (!response) return std::unexpected(std::move(response.error()));
        auto written = WriteAuthData(*response);
        OPENSSL_cleanse(response->data(), response->size());
        OPENSSL_cleanse(wbuf_.data(), wbuf_.size());
        if (!written) return written;
        break;
      }
      case kAuthMoreData: {
        // The meaning of extra data depends on the plug-in in force, which may be the one from a
        // switch request rather than from the greeting.
        if (plugin == kCachingSha2Plugin) {
          if (p.size() < 2) return std::unexpected(FailMalformed());
          if (p[1] == kCachingSha2FastAuthSuccess) break;  // an OK follows
          if (p[1] != kCachingSha2PerformFullAuth) return std::unexpected(FailMalformed());
          // Full authentication over TLS: the password itself, as the protocol defines
          // for a secure connection.
          if (tls_) {
            if (auto w = WriteClearPassword(password); !w) return w;
            break;
          }
          // Full authentication over an unencrypted connection: fetch the server's
          // public key and send the password encrypted with it.
          const char request = static_cast<char>(kCachingSha2RequestPublicKey);
          if (auto w = WriteAuthData(std::string_view(&request, 1)); !w) return w;
          auto key = ReadPayload();
          if (!key) return std::unexpected(std::move(key.error()));
          // `key` is a new payload, so its own marker is checked before the rest is taken as PEM
          // text. An error packet from the server also ends up here.
          if ((*key)[0] != kAuthMoreData) {
            Close();
            return std::unexpected(
                Error("unexpect resp from server for caching_sha2_password perform full "
                      "authentication"));
          }
          auto encrypted = EncryptPassword(password, scramble, AsText(key->subspan(1)),
                                           "No Pem data found, data: ");
          if (!encrypted) return std::unexpected(std::move(encrypted.error()));
          if (auto w = WriteAuthData(*encrypted); !w) return w;
        } else if (plugin == kSha256Plugin) {
          // For this plug-in the packet just received already carries the key after its marker
          // byte, so no separate request is sent.
          auto encrypted = EncryptPassword(password, scramble, AsText(p.subspan(1)),
                                           "no Pem data found, data: ");
          if (!encrypted) return std::unexpected(std::move(encrypted.error()));
          if (auto w = WriteAuthData(*encrypted); !w) return w;
        } else {
          return std::unexpected(FailMalformed());
        }
        break;
      }
      default: return std::unexpected(FailMalformed());
    }
  }
}

// --- replies -----------------------------------------------------------------------

Result<OkPacket> Connection::ReadOk() {
  auto payload = ReadPayload();
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto p = *payload;
  // The error marker is tested first so that a server error keeps its number and text and leaves
  // the connection open; any other unexpected marker closes it.
  if (p[0] == kErrMarker) return std::unexpected(ServerFailure(p));
  if (p[0] != kOkMarker) return std::unexpected(FailMalformed());
  auto ok = ParseOkPacket(p);
  if (!ok) return std::unexpected(FailMalformed());
  return ok;
}

// Answers a LOCAL INFILE request without opening a file. The refusal text is built first, since
// `payload` points into the buffer that the next read reuses. If the exchange completes, the
// caller gets the refusal whatever the server replied; a write or read failure is returned in its
// place.
Error Connection::RefuseLocalFile(std::span<const uint8_t> payload) {
  Error refusal(fmt::format("local file '{}' is not registered", AsText(payload.subspan(1))));
  // An empty packet tells the server that no file follows; its reply ends the exchange.
  StartPayload();
  if (auto w = WritePacket(false); !w) return std::move(w.error());
  if (auto reply = ReadPayload(); !reply) return std::move(reply.error());
  return refusal;
}

// Reads `count` column definitions and the EOF packet that closes them. With a null `rows` they
// are read only to get past them.
Result<void> Connection::ReadColumns(size_t count, RowSet* rows) {
  if (rows != nullptr) {
    rows->column_count = count;
    // `columns` grows but never shrinks, so its elements keep their storage between queries. After
    // 5 columns and then 3 it still has 5 elements, and column_count says that 3 are in use.
    if (rows->columns.size() < count) rows->columns.resize(count);
    rows->names.resize(count);
  }
  for (size_t i = 0; i < count; ++i) {
    auto payload = ReadPayload();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (rows == nullptr) continue;
    if (!ParseColumnDefinition(*payload, rows->columns[i])) {
      return std::unexpected(FailMalformed());
    }
    rows->names[i].assign(rows->columns[i].name);
  }
  auto eof = ReadPayload();
  if (!eof) return std::unexpected(std::move(eof.error()));
  if (!IsEofPacket(*eof)) return std::unexpected(FailMalformed());
  return {};
}

// Reads the first packet of a result and tells its kinds apart by the marker byte. An OK means no
// rows; otherwise the payload is a column count and the definitions are read too, which leaves the
// stream at the first row. `rows` may be null when the caller wants to drop them.
Result<OkPacket> Connection::ReadResultHeader(RowSet* rows, bool* has_rows) {
  *has_rows = false;
  auto payload = ReadPayload();
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto p = *payload;
  switch (p[0]) {
    case kOkMarker: {
      auto ok = ParseOkPacket(p);
      if (!ok) return std::unexpected(FailMalformed());
      return ok;
    }
    case kErrMarker: return std::unexpected(ServerFailure(p));
    case kLocalInfileMarker: return std::unexpected(RefuseLocalFile(p));
    default: break;
  }
  PayloadReader r(p);
  const uint64_t count = r.LengthEncodedInt();
  // The count must be the whole payload and lie between 1 and 65535, so a stray packet is not
  // taken for a header and cannot cause a huge resize.
  if (!r.ok() || !r.AtEnd() || count == 0 || count > 0xFFFF) {
    return std::unexpected(FailMalformed());
  }
  if (auto c = ReadColumns(static_cast<size_t>(count), rows); !c) {
    return std::unexpected(std::move(c.error()));
  }
  *has_rows = true;
  // An empty packet, because a result with rows gives its status only in the EOF after the last
  // row.
  return OkPacket{};
}

Result<uint16_t> Connection::StatusOrError(std::span<const uint8_t> p) {
  if (p[0] == kErrMarker) return std::unexpected(ServerFailure(p));
  return EofStatus(p);
}

// Drops the remaining rows of the current result and then any results after it, so the connection
// is ready for a new command.
Result<void> Connection::SkipUntilEof() {
  while (true) {
    auto payload = ReadPayload();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if ((*payload)[0] == kErrMarker) return std::unexpected(ServerFailure(*payload));
    if (IsEofPacket(*payload)) return DiscardMoreResults(EofStatus(*payload));
  }
}

Result<OkPacket> Connection::ReadOkDroppingRows() {
  bool has_rows = false;
  auto ok = ReadResultHeader(nullptr, &has_rows);
  if (!ok) return ok;
  // The returned packet is the one of the first result; later results are read only for their
  // errors. When the first result has rows, the caller gets an empty OkPacket.
  auto rest = has_rows ? SkipUntilEof() : DiscardMoreResults(ok->status);
  if (!rest) return std::unexpected(std::move(rest.error()));
  return ok;
}

// Reads results until one comes without the more-results flag. For three results where the first
// two carry the flag, a call with the first status reads the second and the third, then stops.
// Leaving them unread would make the next command fail or take them for its own reply.
Result<void> Connection::DiscardMoreResults(uint16_t status) {
  while ((status & kServerMoreResultsExist) != 0) {
    bool has_rows = false;
    auto ok = ReadResultHeader(nullptr, &has_rows);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!has_rows) {
      status = ok->status;
      continue;
    }
    while (true) {
      auto payload = ReadPayload();
      if (!payload) return std::unexpected(std::move(payload.error()));
      // A row set ends with EOF, whose status decides whether the outer loop goes on, or with an
      // error, after which the server sends no further results.
      if ((*payload)[0] == kErrMarker || IsEofPacket(*payload)) {
        auto s = StatusOrError(*payload);
        if (!s) return std::unexpected(std::move(s.error()));
        status = *s;
        break;
      }
    }
  }
  return {};
}

// --- statements --------------------------------------------------------------------

Result<OkPacket> Connection::ExecText(std::string_view sql) {
  if (auto b = BeginCommand(); !b) return std::unexpected(std::move(b.error()));
  StartPayload();
  AppendComQuery(wbuf_, sql);
  if (auto w = WriteCommand(); !w) return std::unexpected(std::move(w.error()));
  return ReadOkDroppingRows();
}

Result<void> Connection::Ping() {
  if (auto b = BeginCommand(); !b) return b;
  StartPayload();
  AppendSimpleCommand(wbuf_, kComPing);
  if (auto w = WriteCommand(); !w) return w;
  auto ok = ReadOk();
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// Prepares `sql` and returns the server's statement id. The definitions of parameters and columns
// are read and dropped, since the execute reply brings the column definitions again.
Result<uint32_t> Connection::Prepare(std::string_view sql, size_t param_count) {
  if (auto b = BeginCommand(); !b) return std::unexpected(std::move(b.error()));
  StartPayload();
  AppendComStmtPrepare(wbuf_, sql);
  if (auto w = WriteCommand(); !w) return std::unexpected(std::move(w.error()));
  auto payload = ReadPayload();
  if (!payload) return std::unexpected(std::move(payload.error()));
  if ((*payload)[0] == kErrMarker) return std::unexpected(ServerFailure(*payload));
  auto ok = ParsePrepareOk(*payload);
  if (!ok) return std::unexpected(FailMalformed());
  if (ok->params > 0) {
    if (auto c = ReadColumns(ok->params, nullptr); !c) return std::unexpected(std::move(c.error()));
  }
  if (ok->columns > 0) {
    if (auto c = ReadColumns(ok->columns, nullptr); !c) {
      return std::unexpected(std::move(c.error()));
    }
  }
  // Checked only after the whole reply is read, because CloseStatement starts a new command. Two
  // placeholders and three values give "expected 2 arguments, got 3"; the statement is released
  // and the connection stays usable.
  if (ok->params != param_count) {
    CloseStatement(ok->statement_id);
    return std::unexpected(
        Error(fmt::format("expected {} arguments, got {}", ok->params, param_count)));
  }
  return ok->statement_id;
}

// Sends the execute command only; the caller must read the reply. If a parameter cannot be
// encoded, nothing has been sent and the next StartPayload discards the partial payload.
Result<void> Connection::ExecuteStatement(uint32_t statement_id, std::span<const Param> params) {
  if (auto b = BeginCommand(); !b) return b;
  StartPayload();
  if (auto e = AppendComStmtExecute(wbuf_, statement_id, params); !e) return e;
  return WriteCommand();
}

// Call it only once the statement's reply has been read to the end: with bytes left over,
// BeginCommand would close the connection. Testing closed() first avoids a log line for a
// connection already known to be gone.
void Connection::CloseStatement(uint32_t statement_id) {
  if (closed() || !BeginCommand()) return;
  StartPayload();
  AppendComStmtClose(wbuf_, statement_id);
  // The server sends no reply. A failed write has closed the connection, which the
  // next command on it reports.
  (void)WriteCommand();
}

Result<OkPacket> Connection::ExecPrepared(std::string_view sql, std::span<const Param> params,
                                          Preparation preparation) {
  if (preparation == Preparation::kKept) {
    bool has_rows = false;
    auto ok = ExecuteKept(sql, params, nullptr, &has_rows);
    if (!ok) return ok;
    auto rest = has_rows ? SkipUntilEof() : DiscardMoreResults(ok->status);
    if (!rest) return std::unexpected(std::move(rest.error()));
    return ok;
  }
  auto id = Prepare(sql, params.size());
  if (!id) return std::unexpected(std::move(id.error()));
  // The lambda gathers every outcome into one result, so the statement is closed after success and
  // failure alike.
  auto result = [&]() -> Result<OkPacket> {
    if (auto e = ExecuteStatement(*id, params); !e) return std::unexpected(std::move(e.error()));
    return ReadOkDroppingRows();
  }();
  CloseStatement(*id);
  return result;
}

// Keeps one statement prepared per connection, found again by its exact SQL text. Another text
// closes the old statement and takes its place.
Result<uint32_t> Connection::KeptStatement(std::string_view sql, size_t param_count) {
  if (has_kept_ && kept_sql_ == sql) return kept_id_;
  if (has_kept_) {
    // Cleared before the new Prepare, so that if it fails the closed id is not used again.
    has_kept_ = false;
    CloseStatement(kept_id_);
  }
  auto id = Prepare(sql, param_count);
  if (!id) return id;
  kept_sql_.assign(sql);
  kept_id_ = *id;
  has_kept_ = true;
  return id;
}

namespace {

// ER_UNKNOWN_STMT_HANDLER: the server does not know the statement id it was sent.
constexpr uint16_t kUnknownStatementHandler = 1243;

bool LostStatement(const Error& error) {
  return error.server() && error.server()->number == kUnknownStatementHandler;
}

}  // namespace

// Executes through the kept statement and prepares it anew once if the server no longer knows the
// id. Repeating is sound because that error means the statement was not run; a second such error
// is returned, so the loop runs at most twice.
Result<OkPacket> Connection::ExecuteKept(std::string_view sql, std::span<const Param> params,
                                         RowSet* rows, bool* has_rows) {
  for (bool again = false;; again = true) {
    auto id = KeptStatement(sql, params.size());
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto e = ExecuteStatement(*id, params); !e) return std::unexpected(std::move(e.error()));
    auto ok = ReadResultHeader(rows, has_rows);
    if (ok || again || !LostStatement(ok.error())) return ok;
    has_kept_ = false;  // the server has dropped it: nothing to close
  }
}

// Without parameters the SQL goes out as a text query; with them it is prepared and executed, and
// the rows arrive in binary form. On success the caller still owes a FinishRows, even when no rows
// came, because a statement prepared for this query stays open until then.
Result<void> Connection::StartQuery(std::string_view sql, std::span<const Param> params,
                                    RowSet& rows, Preparation preparation) {
  rows.open = false;
  rows.has_statement = false;
  rows.column_count = 0;
  rows.names.clear();
  rows.binary = !params.empty();
  bool has_rows = false;
  Result<OkPacket> ok;
  if (params.empty()) {
    if (auto b = BeginCommand(); !b) return b;
    StartPayload();
    AppendComQuery(wbuf_, sql);
    if (auto w = WriteCommand(); !w) return w;
    ok = ReadResultHeader(&rows, &has_rows);
  } else if (preparation == Preparation::kKept) {
    // The statement stays prepared after the rows: has_statement stays false.
    ok = ExecuteKept(sql, params, &rows, &has_rows);
  } else {
    auto id = Prepare(sql, params.size());
    if (!id) return std::unexpected(std::move(id.error()));
    rows.has_statement = true;
    rows.statement_id = *id;
    if (auto e = ExecuteStatement(*id, params); !e) {
      // A statement that could not be executed is released at once, and the flag is cleared so
      // that FinishRows does not close the same id again.
      CloseStatement(*id);
      rows.has_statement = false;
      return e;
    }
    ok = ReadResultHeader(&rows, &has_rows);
  }
  // With no rows to fetch, nothing later would read the remaining results, so they are dropped
  // here; an error among them becomes the query's error.
  if (ok && !has_rows) {
    if (auto rest = DiscardMoreResults(ok->status); !rest) ok = std::unexpected(rest.error());
  }
  if (!ok) {
    if (rows.has_statement) CloseStatement(rows.statement_id);
    rows.has_statement = false;
    // The header may have filled in columns before the failure, so they are taken back and the
    // caller sees an empty set.
    rows.column_count = 0;
    rows.names.clear();
    return std::unexpected(std::move(ok.error()));
  }
  rows.open = has_rows;
  return {};
}

// Decodes one row into rows.cells and returns true, or false at the end, where further results are
// drained as well. Calls after the end return false without touching the stream.
Result<bool> Connection::NextRow(RowSet& rows) {
  if (!rows.open) return false;
  auto payload = ReadPayload();
  if (!payload) {
    rows.open = false;
    return std::unexpected(std::move(payload.error()));
  }
  const auto p = *payload;
  if (IsEofPacket(p)) {
    rows.open = false;
    if (auto rest = DiscardMoreResults(EofStatus(p)); !rest) {
      return std::unexpected(std::move(rest.error()));
    }
    return false;
  }
  if (p[0] == kErrMarker) {
    rows.open = false;
    return std::unexpected(ServerFailure(p));
  }
  auto decoded = rows.binary ? DecodeBinaryRow(p, rows.Columns(), rows.cells, rows.scratch)
                             : DecodeTextRow(p, rows.Columns(), rows.cells, rows.scratch);
  if (!decoded) {
    // Only a malformed packet ends the row set. For another decoding error the packet was read
    // whole and the stream is still in step, so rows.open stays true and FinishRows can read the
    // rest.
    if (decoded.error().text() == kMalformedPacket) {
      rows.open = false;
      return std::unexpected(FailMalformed());
    }
    return std::unexpected(std::move(decoded.error()));
  }
  return true;
}

// Ends a query begun by StartQuery, whether or not its rows were all fetched. After the last row
// the loop has nothing to do and only the statement is closed.
Result<void> Connection::FinishRows(RowSet& rows) {
  Result<void> result;
  if (closed()) rows.open = false;
  // The rest is read without decoding it: a value that cannot be read (a date text
  // that does not parse, say) must not leave the reply half read on the connection.
  while (rows.open) {
    auto payload = ReadPayload();
    if (!payload) {
      rows.open = false;  // the failed read has closed the connection
      result = std::unexpected(std::move(payload.error()));
      break;
    }
    const auto p = *payload;
    if (p[0] == kErrMarker) {
      rows.open = false;
      result = std::unexpected(ServerFailure(p));
    } else if (IsEofPacket(p)) {
      rows.open = false;
      if (auto rest = DiscardMoreResults(EofStatus(p)); !rest) {
        result = std::unexpected(std::move(rest.error()));
      }
    }
  }
  // Must follow the loop: the close is a command of its own and needs a connection with no unread
  // reply.
  if (rows.has_statement) CloseStatement(rows.statement_id);
  rows.has_statement = false;
  return result;
}

// --- commands sent before the replies of earlier ones are read ---------------------

Result<void> Connection::WriteCommands(std::string_view framed, size_t& sent) {
  // `sent` is set on every path, so after a failure the caller can tell which of its framed
  // commands may have reached the server.
  sent = 0;
  if (closed()) {
    LogClientError(kInvalidConnection);
    return std::unexpected(BadConnection());
  }
  const auto io = stream_->WriteAllReading(framed.data(), framed.size());
  sent = io.bytes;
  if (io.bytes == framed.size()) return {};
  const std::string cause =
      !io.error.empty() ? "write: " + io.error : std::string(kMalformedPacket);
  // Nothing left the client, so none of the commands can have run and the caller gets
  // BadConnection; a partial write gives InvalidConnection instead.
  if (io.bytes == 0) {
    LogClientError(cause);
    Close();
    return std::unexpected(BadConnection());
  }
  return std::unexpected(FailInvalid(cause, std::source_location::current()));
}

// Marks buffered bytes as consumed. `bytes` must not exceed what is unread, or rpos_ would pass
// rend_ and later size subtractions would wrap.
void Connection::TakeReceived(size_t bytes) {
  rpos_ += bytes;
  if (rpos_ == rend_) rpos_ = rend_ = 0;
}

// Adds received bytes to the buffer without looking at packets; false means that the timeout
// passed first, and no timeout means waiting as long as it takes. Views into the buffer do not
// survive the call, since the unread bytes may move and the buffer may be reallocated.
Result<bool> Connection::ReceiveMore(std::optional<std::chrono::nanoseconds> timeout,
                                     size_t at_least) {
  if (closed()) return std::unexpected(InvalidConnection());
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
  if (timeout && !stream_->WaitReadableAtLeast(*timeout, at_least)) return false;
  auto io = stream_->ReadSomeAtLeast(rbuf_.data() + rend_, rbuf_.size() - rend_, at_least);
  if (io.bytes == 0) {
    const std::string cause = io.eof ? std::string("unexpected EOF") : "read: " + io.error;
    return std::unexpected(FailInvalid(cause, std::source_location::current()));
  }
  rend_ += io.bytes;
  return true;
}

// Lets a caller that parses replies itself end the connection as ReadPayload would, with its own
// source position in the log line.
Error Connection::Break(std::string_view cause, std::source_location site) {
  return FailInvalid(cause, site);
}

// As ServerFailure, for an error packet the caller has already parsed, so that unusable_ is set on
// this path too.
Error Connection::FromServer(ServerError server) {
  if (server.ConnectionException()) unusable_ = true;
  return Error(std::move(server));
}

// Records an id the caller already holds, so that the next kept execution of the same text finds
// it in KeptStatement and skips the prepare round trip.
void Connection::KeepPrepared(std::string_view sql, uint32_t id) {
  kept_sql_.assign(sql);
  kept_id_ = id;
  has_kept_ = true;
}

}  // namespace client_robot::mysql
