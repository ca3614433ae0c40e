// The connection against a hostile server: lengths that run past their packet, column
// counts no server sends, rows cut short, a result set that does not end, and a row of
// 16 MiB spread over two packets. Every reply either reads correctly or ends in an error
// and a closed connection; none crashes, hangs on a stream that has ended, or makes the
// client hold more memory than one row needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "mysql/connection.h"
#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"
#include "support/fake_mysql_server.h"

namespace client_robot::mysql {
namespace {

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using testing::FakeMysqlServer;
using testing::FakeSession;

constexpr std::string_view kPassword = "hostile-pw";
constexpr std::string_view kQuery = "SELECT v FROM t";
constexpr uint8_t kVarString = 0xFD;
constexpr size_t kMaxPayload = 0xFFFFFF;

using ::client_robot::testing::Packet;

// A payload of any size as the packets that carry it, starting at sequence `seq`; a
// payload that fills its last packet is followed by an empty one.
std::string Packets(std::string_view payload, uint8_t& seq) {
  std::string out;
  while (true) {
    const size_t n = std::min(payload.size(), kMaxPayload);
    out += Packet(payload.substr(0, n), seq++);
    payload.remove_prefix(n);
    if (n < kMaxPayload) return out;
  }
}

std::string LengthEncoded(uint64_t v) {
  std::string s;
  AppendLengthEncodedInt(s, v);
  return s;
}

std::string ColumnDefinition(std::string_view name) {
  std::string p;
  for (std::string_view part : {std::string_view("def"), std::string_view(""), std::string_view(""),
                                std::string_view(""), name, std::string_view("")}) {
    AppendLengthEncodedString(p, part);
  }
  AppendLengthEncodedInt(p, 0x0C);
  AppendInt2(p, 45);
  AppendInt4(p, 255);
  AppendInt1(p, kVarString);
  AppendInt2(p, 0);
  AppendInt1(p, 0);
  AppendInt2(p, 0);
  return p;
}

const std::string kEof = std::string("\xFE\x00\x00\x02\x00", 5);

// The header, one column definition and its EOF: sequences 1 to 3.
std::string OneColumnHeader() {
  return Packet("\x01", 1) + Packet(ColumnDefinition("v"), 2) + Packet(kEof, 3);
}

std::string TextRow(std::string_view value) {
  std::string p;
  AppendLengthEncodedString(p, value);
  return p;
}

Result<std::unique_ptr<Connection>> Connect(const FakeMysqlServer& server) {
  auto parsed = ParseDescription(server.Description(kPassword));
  if (!parsed) return std::unexpected(parsed.error());
  return Connection::Open(*parsed);
}

void ExpectNoFailures(FakeMysqlServer& server) {
  for (const auto& f : server.Finish()) ADD_FAILURE() << "fake server: " << f;
}

// Logs in, takes the query, sends `reply` and then either ends the stream or waits for
// the client to close its side.
FakeMysqlServer::Script Replying(std::string reply, bool end_stream) {
  return [reply = std::move(reply), end_stream](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    if (!s.ExpectCommand(0x03, kQuery)) return;
    s.SendRaw(reply);
    if (end_stream) {
      s.Close();
      return;
    }
    if (!s.ClientClosed()) s.Fail("client went on reading after a broken reply");
  };
}

struct HostileCase {
  std::string name;
  std::string reply;
  bool end_stream;   // the server closes right after the reply
  std::string want;  // the error text
};

// Each reply fails the query, or the row read after it, with `want` and closes the
// connection; the error line on standard error (if any) is the connection's business.
void ExpectEachFails(const std::vector<HostileCase>& cases, bool in_header) {
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server(Replying(c.reply, c.end_stream));
    auto conn = Connect(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    RowSet rows;
    ::testing::internal::CaptureStderr();
    auto started = (*conn)->StartQuery(kQuery, {}, rows);
    Result<bool> next = false;
    if (started && !in_header) next = (*conn)->NextRow(rows);
    ::testing::internal::GetCapturedStderr();
    if (in_header) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().text(), c.want);
    } else {
      ASSERT_TRUE(started.has_value()) << started.error().text();
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().text(), c.want);
      EXPECT_FALSE(rows.open);
    }
    EXPECT_TRUE((*conn)->closed());
    ExpectNoFailures(server);
  }
}

TEST(HostileServerTest, BrokenResultHeadersAndColumnDefinitionsFailTheQuery) {
  std::string names_before;  // catalog, schema, table and original table
  for (std::string_view part : {"def", "", "", ""}) AppendLengthEncodedString(names_before, part);
  const std::string past_name = names_before +
                                "\x40"
                                "v";  // a name of 64 bytes, 1 sent
  const std::string huge_name = names_before + LengthEncoded(uint64_t{1} << 62) + "v";
  ExpectEachFails(
      {
          {"column count 2^40", Packet(LengthEncoded(uint64_t{1} << 40), 1), false,
           "malformed packet"},
          {"column count 2^64-1", Packet(LengthEncoded(UINT64_MAX), 1), false, "malformed packet"},
          {"column count 65536", Packet(LengthEncoded(65536), 1), false, "malformed packet"},
          {"column count longer than its packet", Packet("\xFD\x01", 1), false, "malformed packet"},
          {"65535 columns announced, one sent, stream ends",
           Packet(LengthEncoded(65535), 1) + Packet(ColumnDefinition("v"), 2), true,
           "invalid connection"},
          {"column name past its packet", Packet("\x01", 1) + Packet(past_name, 2), false,
           "malformed packet"},
          {"column name of 2^62 bytes", Packet("\x01", 1) + Packet(huge_name, 2), false,
           "malformed packet"},
          {"column definition cut before its fixed fields",
           Packet("\x01", 1) + Packet(ColumnDefinition("v").substr(0, 14), 2), false,
           "malformed packet"},
          {"packet length past the stream, stream ends",
           Packet("\x01", 1) + Packet(ColumnDefinition("v"), 2).substr(0, 10), true,
           "invalid connection"},
          {"OK whose affected rows run past the packet",
           Packet(std::string("\x00\xFE\x01\x02", 4), 1), false, "malformed packet"},
      },
      /*in_header=*/true);
}

TEST(HostileServerTest, BrokenRowsFailTheReadAndCloseTheConnection) {
  const std::string h = OneColumnHeader();
  ExpectEachFails(
      {
          {"value past its packet",
           h + Packet("\x05"
                      "ab",
                      4),
           false, "malformed packet"},
          {"value of 2^40 bytes", h + Packet(LengthEncoded(uint64_t{1} << 40) + "ab", 4), false,
           "malformed packet"},
          {"value of 2^64-1 bytes", h + Packet(LengthEncoded(UINT64_MAX) + "ab", 4), false,
           "malformed packet"},
          {"length prefix cut short", h + Packet("\xFD\x10", 4), false, "malformed packet"},
          {"more values than columns", h + Packet(TextRow("a") + TextRow("b"), 4), false,
           "malformed packet"},
          {"row cut inside its packet, stream ends", h + Packet(TextRow("abcdef"), 4).substr(0, 7),
           true, "invalid connection"},
          {"row header cut, stream ends", h + std::string("\x07\x00", 2), true,
           "invalid connection"},
          {"first part of a split row only, stream ends",
           h + Packet(TextRow(std::string(kMaxPayload - 4, 'x')), 4), true, "invalid connection"},
      },
      /*in_header=*/false);
}

TEST(HostileServerTest, BrokenBinaryRowsOfAPreparedQueryFailTheRead) {
  // Binary row: header 0x00, a null bitmap of one byte (offset 2), then the value.
  struct Case {
    std::string name;
    std::string row;
  } cases[] = {
      {"value past its packet", std::string("\x00\x00\x09"
                                            "ab",
                                            5)},
      {"value of 2^40 bytes", std::string(2, '\0') + LengthEncoded(uint64_t{1} << 40) + "ab"},
      {"null bitmap cut", std::string(1, '\0')},
      {"bytes after the last value", std::string("\x00\x00\x01"
                                                 "ab",
                                                 5)},
  };
  constexpr std::string_view kSelect = "SELECT v FROM t WHERE k = ?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      if (!s.ServeLogin(kPassword)) return;
      if (!s.ExpectCommand(0x16, kSelect)) return;
      // PREPARE_OK: statement 5, one column, one parameter; then their definitions.
      s.Send(std::string("\x00\x05\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12), 1);
      s.Send(ColumnDefinition("?"), 2);
      s.Send(kEof, 3);
      s.Send(ColumnDefinition("v"), 4);
      s.Send(kEof, 5);
      auto execute = s.Receive();
      if (!execute || execute->payload.empty() || execute->payload[0] != '\x17') {
        s.Fail("no execute");
        return;
      }
      s.SendRaw(OneColumnHeader() + Packet(c.row, 4));
      if (!s.ClientClosed()) s.Fail("client went on after a broken row");
    });
    auto conn = Connect(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    RowSet rows;
    const Param params[] = {int64_t{1}};
    ASSERT_TRUE((*conn)->StartQuery(kSelect, params, rows).has_value());
    auto next = (*conn)->NextRow(rows);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "malformed packet");
    EXPECT_TRUE((*conn)->closed());
    EXPECT_TRUE((*conn)->FinishRows(rows).has_value());
    ExpectNoFailures(server);
  }
}

TEST(HostileServerTest, RowOfSixteenMebibytesIsReadWhole) {
  // A payload one packet cannot hold, and one that fills a packet exactly and so is
  // followed by an empty packet.
  for (const size_t size : {size_t{16} << 20, kMaxPayload - 4}) {
    SCOPED_TRACE(size);
    const std::string value(size, 'r');
    uint8_t seq = 4;
    std::string reply = OneColumnHeader() + Packets(TextRow(value), seq);
    reply += Packet(TextRow("small"), seq++);
    reply += Packet(kEof, seq++);
    FakeMysqlServer server([&](FakeSession& s) {
      if (!s.ServeLogin(kPassword)) return;
      if (!s.ExpectCommand(0x03, kQuery)) return;
      s.SendRaw(reply);
      s.ClientClosed();
    });
    auto conn = Connect(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    RowSet rows;
    ASSERT_TRUE((*conn)->StartQuery(kQuery, {}, rows).has_value());
    auto next = (*conn)->NextRow(rows);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    ASSERT_TRUE(*next);
    ASSERT_EQ(rows.cells.size(), 1u);
    const auto* text = std::get_if<std::string_view>(&rows.cells[0]);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size(), size);
    EXPECT_TRUE(*text == value);
    next = (*conn)->NextRow(rows);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    ASSERT_TRUE(*next);
    EXPECT_EQ(std::get<std::string_view>(rows.cells[0]), "small");
    next = (*conn)->NextRow(rows);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_FALSE(*next);
    EXPECT_FALSE((*conn)->closed());
    (*conn)->Close();
    ExpectNoFailures(server);
  }
}

TEST(HostilePayloadTest, PayloadLongerThanTheLimitIsRefusedBeforeItsBytesArrive) {
  const std::string full(kMaxPayload, 'p');
  struct Case {
    std::string name;
    std::string stream;
    size_t max_payload;
    bool refused;
  } cases[] = {
      {"one packet at the limit", Packet(std::string(100, 'p'), 0), 100, false},
      {"header over the limit, no bytes yet", Packet(std::string(101, 'p'), 0).substr(0, 4), 100,
       true},
      {"continuation over the limit, its bytes not sent",
       Packet(full, 0) + Packet(full, 1).substr(0, 4), kMaxPayload + 1000, true},
      {"continued payload at the limit", Packet(full, 0) + Packet("ab", 1), kMaxPayload + 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t sequence = 0;
    std::string joined;
    auto r = ExtractPayload(AsBytes(c.stream), sequence, joined, c.max_payload);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "malformed packet");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->consumed, c.stream.size());
    }
  }
}

// Resident memory of this process in bytes, or 0 where it cannot be read.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * 4096;
}

TEST(HostileServerTest, LongResultSetIsReadInStorageOfOneRow) {
  // The server goes on sending rows far past anything the client should keep; it stops
  // after kRows only so that the test ends. About 48 MB pass the socket.
  constexpr int kRows = 1'000'000;
  constexpr int kBatch = 10'000;
  const std::string row = TextRow(std::string(40, 'e'));
  FakeMysqlServer server([&](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    if (!s.ExpectCommand(0x03, kQuery)) return;
    s.SendRaw(OneColumnHeader());
    uint8_t seq = 4;
    std::string batch;
    for (int sent = 0; sent < kRows; sent += kBatch) {
      batch.clear();
      for (int i = 0; i < kBatch; ++i) batch += Packet(row, seq++);
      s.SendRaw(batch);
    }
    s.Send(kEof, seq);
    s.ClientClosed();
  });
  auto conn = Connect(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  RowSet rows;
  ASSERT_TRUE((*conn)->StartQuery(kQuery, {}, rows).has_value());
  const Cell* cells = nullptr;
  size_t scratch_capacity = 0;
  size_t resident_early = 0;
  int read = 0;
  while (true) {
    auto next = (*conn)->NextRow(rows);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    if (!*next) break;
    ++read;
    if (read == 1000) {
      cells = rows.cells.data();
      scratch_capacity = rows.scratch.capacity();
      resident_early = ResidentBytes();
    }
    if (read > 1000 && read % 100'000 == 0) {
      ASSERT_EQ(rows.cells.data(), cells) << "row storage moved at row " << read;
      ASSERT_EQ(rows.scratch.capacity(), scratch_capacity);
    }
  }
  EXPECT_EQ(read, kRows);
  const size_t resident_late = ResidentBytes();
  // AddressSanitizer holds freed memory in quarantine, which resident memory then counts.
  if (resident_early != 0 && resident_late != 0 && !kAddressSanitizer) {
    // Far less than the rows that passed: the read buffer did not keep them.
    EXPECT_LT(resident_late, resident_early + (16u << 20))
        << "resident memory grew from " << resident_early << " to " << resident_late;
  }
  EXPECT_FALSE((*conn)->closed());
  (*conn)->Close();
  ExpectNoFailures(server);
}

}  // namespace
}  // namespace client_robot::mysql
