// The wire codec on the insert path, without a server: encoding the COM_STMT_EXECUTE
// of the alarm insert with its 22 values, decoding the OK reply of an insert, and
// decoding one binary result row (the key row of an insert with RETURNING, and a
// whole alarm row as the template query reads it).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_insert_values.h"
#include "mysql/protocol/command.h"
#include "mysql/protocol/packet_codec.h"
#include "mysql/protocol/reply.h"

namespace {

using client_robot::mysql::AppendComStmtExecute;
using client_robot::mysql::AppendInt1;
using client_robot::mysql::AppendInt2;
using client_robot::mysql::AppendInt4;
using client_robot::mysql::AppendInt8;
using client_robot::mysql::AppendLengthEncodedInt;
using client_robot::mysql::AppendLengthEncodedString;
using client_robot::mysql::Cell;
using client_robot::mysql::ColumnDef;
using client_robot::mysql::DateTime;
using client_robot::mysql::DecodeBinaryRow;
using client_robot::mysql::FramePayload;
using client_robot::mysql::kPacketHeaderSize;
using client_robot::mysql::Param;
using client_robot::mysql::ParseOkPacket;
using namespace std::string_view_literals;

// As the connection builds a command: header space, payload, then the header framed.
void BM_EncodeAlarmInsertExecute(benchmark::State& state) {
  // The buffer lives outside the loop and clear() keeps its capacity, so growing the string is not
  // part of what is timed as long as a packet fits in the reserved 16 KiB.
  std::string out;
  out.reserve(16 * 1024);
  int64_t seq = 1'000'000;
  for (auto _ : state) {
    // Building the values is inside the timed loop, so its cost is part of the result. Each pass
    // gets a new sequence number.
    const auto values = client_robot::bench::AlarmInsertValues(seq++);
    out.clear();
    // The payload length is known only after encoding, so the header's bytes are set aside first
    // and FramePayload fills them in afterwards. This avoids moving the payload.
    out.append(kPacketHeaderSize, '\0');
    if (!AppendComStmtExecute(out, 7, values)) {
      state.SkipWithError("encoding failed");
      break;
    }
    FramePayload(out, 0);
    // The two calls make the compiler treat the encoded bytes as used; otherwise it could drop the
    // writes.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Size of the last packet, header included. The throughput below multiplies it by the iteration
  // count, so it takes the packets to be of equal size.
  state.counters["packet_bytes"] = static_cast<double>(out.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeAlarmInsertExecute);

// The OK reply of a single-row insert: one row affected, a three-byte insert id,
// autocommit off inside the transaction, no warnings.
void BM_DecodeInsertOk(benchmark::State& state) {
  std::string payload;
  // Fields follow the order of the protocol's OK packet. The insert id 1,048,577 is above 65,535,
  // so its length-encoded form is a marker byte and three value bytes; the payload is 1 + 1 + 4 +
  // 2 + 2 = 10 bytes.
  AppendInt1(payload, 0x00);
  AppendLengthEncodedInt(payload, 1);
  AppendLengthEncodedInt(payload, 1'048'577);
  AppendInt2(payload, 0x0001);  // in transaction
  AppendInt2(payload, 0);
  // A view of payload, not a copy: the string must not change from here on, or the span could
  // point at freed memory.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size());
  for (auto _ : state) {
    auto ok = ParseOkPacket(bytes);
    if (!ok) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(ok->last_insert_id);
  }
}
BENCHMARK(BM_DecodeInsertOk);

ColumnDef Column(std::string_view name, uint8_t type, uint16_t flags = 0) {
  return ColumnDef{std::string(name), type, flags, 45};
}

// Binary row: 0x00, the null bitmap (offset 2), then the values of the non-null columns.
struct BinaryRow {
  // A binary row does not carry its column types, so the decoder needs these definitions in the
  // same order as the values in the payload. The payload starts at the row's first byte, without a
  // packet header.
  std::vector<ColumnDef> columns;
  std::string payload;
};

// The smallest useful row: one status byte, one bitmap byte and an eight-byte integer, 10 bytes in
// all.
BinaryRow KeyRow() {
  BinaryRow row;
  row.columns = {Column("id", client_robot::mysql::kTypeLongLong, 0x0001 | 0x0002 | 0x0200)};
  AppendInt1(row.payload, 0x00);
  AppendInt1(row.payload, 0x00);  // (1 + 7 + 2) / 8 = 1 bitmap byte, nothing null
  AppendInt8(row.payload, 1'048'577);
  return row;
}

// Builds the column definitions and the payload from the same list of insert values, with the id
// column put in front, so the two stay in step. Text is copied into the payload, and the row does
// not depend on the values once it is returned.
BinaryRow AlarmRow() {
  using namespace client_robot::mysql;
  BinaryRow row;
  const auto values = client_robot::bench::AlarmInsertValues(1'048'577);
  row.columns.push_back(Column("id", kTypeLongLong, 0x0001 | 0x0002 | 0x0200));
  // Matched to the insert values by index, so the order must be that of AlarmInsertValues. Its
  // length also bounds the loop below, which runs over the values and indexes this array.
  static constexpr std::array<std::string_view, 22> kNames = {"alarm_seq",
                                                              "alarm_id",
                                                              "ne_id",
                                                              "alarm_code",
                                                              "alarm_title",
                                                              "event_time",
                                                              "alarm_type",
                                                              "orig_severity",
                                                              "pv_flag",
                                                              "ne_name",
                                                              "ne_type",
                                                              "object_name",
                                                              "object_uid",
                                                              "object_type",
                                                              "location_info",
                                                              "province",
                                                              "alarm_status",
                                                              "specific_problem",
                                                              "specific_problem_id",
                                                              "add_info",
                                                              "clear_type",
                                                              "clear_time"};
  for (size_t i = 0; i < values.size(); ++i) {
    // The type follows from what the value holds, with text as the default. The test by name comes
    // last so that it overrides that default for the two long text columns; their bytes in the
    // payload are written like those of other text.
    uint8_t type = kTypeVarString;
    if (std::holds_alternative<int64_t>(values[i])) type = kTypeLongLong;
    if (std::holds_alternative<DateTime>(values[i])) type = kTypeDateTime;
    if (kNames[i] == "location_info" || kNames[i] == "add_info") type = kTypeBlob;
    row.columns.push_back(Column(kNames[i], type));
  }
  AppendInt1(row.payload, 0x00);
  // With 23 columns this is (23 + 7 + 2) / 8 = 4 bytes: 23 bits plus the two unused leading ones
  // make 25, rounded up to whole bytes.
  row.payload.append((row.columns.size() + 7 + 2) / 8, '\0');  // nothing null
  AppendInt8(row.payload, 1'048'577);                          // id
  // Values go out in column order with nothing between them. Integers take a fixed eight bytes,
  // while text and date-times start with their length.
  for (const Param& value : values) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      AppendInt8(row.payload, static_cast<uint64_t>(*i));
    } else if (const auto* s = std::get_if<std::string_view>(&value)) {
      AppendLengthEncodedString(row.payload, *s);
    } else if (const auto* dt = std::get_if<DateTime>(&value)) {
      // The length byte counts what follows: 2 for the year, 5 for month to second, 4 for the
      // microseconds, 11 together. This longest form is written even when the time is zero.
      // Nanoseconds are cut to microseconds, so 123,456,789 becomes 123,456.
      AppendInt1(row.payload, 11);
      AppendInt2(row.payload, static_cast<uint16_t>(dt->year));
      AppendInt1(row.payload, dt->month);
      AppendInt1(row.payload, dt->day);
      AppendInt1(row.payload, dt->hour);
      AppendInt1(row.payload, dt->minute);
      AppendInt1(row.payload, dt->second);
      AppendInt4(row.payload, dt->nanosecond / 1000);
    }
  }
  return row;
}

void BM_DecodeBinaryRow(benchmark::State& state) {
  // The row is built once, before timing starts, and being const it keeps the bytes under the span
  // in place.
  const BinaryRow row = state.range(0) == 0 ? KeyRow() : AlarmRow();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(row.payload.data()),
                                       row.payload.size());
  // Both are declared outside the loop so that their storage can be reused from one row to the
  // next, instead of being allocated for each.
  std::vector<Cell> cells;
  std::string scratch;
  for (auto _ : state) {
    if (!DecodeBinaryRow(bytes, row.columns, cells, scratch)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(cells.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == 0 ? "RETURNING id row" : "alarm row, 23 columns");
}
// Registers two runs, 0 for the one-column key row and 1 for the alarm row; the argument selects
// the row and the label.
BENCHMARK(BM_DecodeBinaryRow)->Arg(0)->Arg(1)->ArgName("alarm_row");

}  // namespace
