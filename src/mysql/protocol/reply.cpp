/*
 * Decodes the server's reply payloads, already stripped of their packet headers, into plain
 * structs and cells. Each parser runs a PayloadReader over the bytes, and those that return a
 * Result report a payload that ends too soon as malformed. The two row decoders need the column
 * definitions read earlier, because a row carries no types of its own. Their text cells are views,
 * so a row must be used before its payload or the scratch text is replaced.
 */
#include "mysql/protocol/reply.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "mysql/protocol/datetime_codec.h"
#include "mysql/protocol/packet_codec.h"

namespace client_robot::mysql {

bool IsEofPacket(std::span<const uint8_t> payload) {
  // A row can also start with 0xFE, as the prefix of an eight-byte length, but then it has at
  // least 1 + 8 = 9 bytes, so the size tells the two apart.
  return !payload.empty() && payload[0] == kEofMarker && payload.size() < 9;
}

uint16_t EofStatus(std::span<const uint8_t> payload) {
  // Bytes 1 and 2 hold the warning count and are skipped; FE 00 00 0A 00 gives status 0x000A. A
  // shorter packet yields 0, which reads as no further results.
  if (payload.size() < 5) return 0;
  return static_cast<uint16_t>(payload[3] | (payload[4] << 8));
}

Result<OkPacket> ParseOkPacket(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  OkPacket ok;
  r.Int1();
  ok.affected_rows = r.LengthEncodedInt();
  ok.last_insert_id = r.LengthEncodedInt();
  ok.status = r.Int2();
  ok.warnings = r.Int2();
  if (!r.ok()) return std::unexpected(MalformedPacket());
  return ok;
}

// Never fails: a payload cut short leaves the remaining fields zero or empty. The bytes FF 7A 04
// followed by #42S02 give number 1146 and state 42S02; without the '#', all that follows the
// number is the message.
ServerError ParseErrorPacket(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  ServerError e;
  r.Int1();
  e.number = r.Int2();
  if (r.Peek() == '#') {
    r.Int1();
    e.sql_state = r.Bytes(5);
  }
  e.message = r.Rest();
  return e;
}

Result<void> ParseColumnDefinition(std::span<const uint8_t> payload, ColumnDef& column) {
  PayloadReader r(payload);
  r.LengthEncodedString();  // catalog
  r.LengthEncodedString();  // schema
  r.LengthEncodedString();  // table
  r.LengthEncodedString();  // original table
  const std::string_view name = r.LengthEncodedString();
  r.LengthEncodedString();  // original name
  r.LengthEncodedInt();     // length of the fixed fields
  column.charset = r.Int2();
  r.Int4();  // column length
  column.type = r.Int1();
  column.flags = r.Int2();
  if (!r.ok()) return std::unexpected(MalformedPacket());
  // Copied only after the check, as `name` is a view into the payload; the other fields may
  // already have changed when the packet is refused.
  column.name.assign(name);
  return {};
}

namespace {

bool IsIntegerType(uint8_t type) {
  switch (type) {
    case kTypeTiny:
    case kTypeShort:
    case kTypeLong:
    case kTypeLongLong:
    case kTypeInt24:
    case kTypeYear: return true;
    default: return false;
  }
}

bool IsDateTimeType(uint8_t type) {
  switch (type) {
    case kTypeDate:
    case kTypeNewDate:
    case kTypeDateTime:
    case kTypeDateTime2:
    case kTypeTimestamp:
    case kTypeTimestamp2: return true;
    default: return false;
  }
}

// Room in the scratch text for one value; reserved per row so that views stay valid.
constexpr size_t kScratchPerColumn = 40;

// The returned view points into `scratch`, which must not reallocate while a row is decoded, or
// the cells made earlier would dangle. Texts made here, such as a 20-digit integer or a double of
// about 24 characters, stay within the 40 bytes reserved per column.
template <class... Args>
std::string_view ScratchFormat(std::string& scratch, fmt::format_string<Args...> f,
                               Args&&... args) {
  const size_t start = scratch.size();
  fmt::format_to(std::back_inserter(scratch), f, std::forward<Args>(args)...);
  return std::string_view(scratch).substr(start);
}

// Integer cells are signed, so 9223372036854775808 and above become text instead of turning
// negative.
Cell UnsignedCell(uint64_t v, std::string& scratch) {
  if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
  return ScratchFormat(scratch, "{}", v);
}

}  // namespace

Result<void> DecodeTextRow(std::span<const uint8_t> payload, std::span<const ColumnDef> columns,
                           std::vector<Cell>& cells, std::string& scratch) {
  cells.resize(columns.size());
  scratch.clear();
  scratch.reserve(columns.size() * kScratchPerColumn);
  PayloadReader r(payload);
  for (size_t i = 0; i < columns.size(); ++i) {
    bool is_null = false;
    const std::string_view text = r.LengthEncodedString(&is_null);
    if (!r.ok()) return std::unexpected(MalformedPacket());
    const ColumnDef& c = columns[i];
    if (is_null) {
      cells[i] = Null{};
    } else if (IsIntegerType(c.type)) {
      if ((c.flags & kUnsignedFlag) != 0) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || p != text.data() + text.size()) {
          return std::unexpected(MalformedPacket());
        }
        cells[i] =
            v <= static_cast<uint64_t>(INT64_MAX) ? Cell(static_cast<int64_t>(v)) : Cell(text);
      } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || p != text.data() + text.size()) {
          return std::unexpected(MalformedPacket());
        }
        cells[i] = v;
      }
    } else if (IsDateTimeType(c.type)) {
      auto dt = ParseDateTimeText(text);
      if (!dt) return std::unexpected(std::move(dt.error()));
      cells[i] = *dt;
    } else {
      cells[i] = text;
    }
  }
  if (!r.AtEnd()) return std::unexpected(MalformedPacket());
  return {};
}

Result<void> DecodeBinaryRow(std::span<const uint8_t> payload, std::span<const ColumnDef> columns,
                             std::vector<Cell>& cells, std::string& scratch) {
  cells.resize(columns.size());
  scratch.clear();
  scratch.reserve(columns.size() * kScratchPerColumn);
  PayloadReader r(payload);
  if (r.Int1() != kOkMarker) return std::unexpected(MalformedPacket());
  // The null bitmap of binary rows starts at bit 2.
  const std::span<const uint8_t> nulls = r.ByteSpan((columns.size() + 7 + 2) / 8);
  if (!r.ok()) return std::unexpected(MalformedPacket());
  for (size_t i = 0; i < columns.size(); ++i) {
    // With 6 columns, bits 2 to 7 fit in (6 + 9) / 8 = 1 byte; a seventh column uses bit 8, the
    // lowest of a second byte. A null column has no bytes in the row, so nothing is read for it.
    const size_t bit = i + 2;
    if ((nulls[bit / 8] >> (bit % 8)) & 1) {
      cells[i] = Null{};
      continue;
    }
    const ColumnDef& c = columns[i];
    const bool is_unsigned = (c.flags & kUnsignedFlag) != 0;
    switch (c.type) {
      case kTypeNull: cells[i] = Null{}; break;
      case kTypeTiny: {
        const uint8_t v = r.Int1();
        // The wire byte is the same either way: 0xFF is 255 when the column is unsigned and -1
        // when the narrow signed cast extends its sign.
        cells[i] = is_unsigned ? int64_t{v} : int64_t{static_cast<int8_t>(v)};
        break;
      }
      case kTypeShort:
      case kTypeYear: {
        const uint16_t v = r.Int2();
        cells[i] = is_unsigned ? int64_t{v} : int64_t{static_cast<int16_t>(v)};
        break;
      }
      case kTypeInt24:
      case kTypeLong: {
        const uint32_t v = r.Int4();
        cells[i] = is_unsigned ? int64_t{v} : int64_t{static_cast<int32_t>(v)};
        break;
      }
      case kTypeLongLong: {
        const uint64_t v = r.Int8();
        cells[i] = is_unsigned ? UnsignedCell(v, scratch) : Cell(static_cast<int64_t>(v));
        break;
      }
      case kTypeFloat: {
        const uint32_t bits = r.Int4();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Formatted as a float, which gives the shortest text that reads back the same: 0.1 rather
        // than 0.10000000149011612.
        cells[i] = ScratchFormat(scratch, "{}", f);
        break;
      }
      case kTypeDouble: {
        const uint64_t bits = r.Int8();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        cells[i] = ScratchFormat(scratch, "{}", d);
        break;
      }
      case kTypeDate:
      case kTypeNewDate:
      case kTypeDateTime:
      case kTypeDateTime2:
      case kTypeTimestamp:
      case kTypeTimestamp2: {
        const uint8_t n = r.Int1();
        const auto bytes = r.ByteSpan(n);
        if (!r.ok()) return std::unexpected(MalformedPacket());
        auto dt = DecodeBinaryDateTime(bytes);
        if (!dt) return std::unexpected(std::move(dt.error()));
        cells[i] = *dt;
        break;
      }
      case kTypeTime:
      case kTypeTime2: {
        const uint8_t n = r.Int1();
        PayloadReader t(r.ByteSpan(n));
        // A zero time has length 0; 8 bytes hold sign, days, hours, minutes and seconds, and 12
        // add microseconds. Checking first means that the reads from `t` cannot run out.
        if (!r.ok() || (n != 0 && n != 8 && n != 12)) return std::unexpected(MalformedPacket());
        bool negative = false;
        uint64_t hours = 0, minutes = 0, seconds = 0, micros = 0;
        if (n >= 8) {
          negative = t.Int1() != 0;
          // Days are folded into the hours: 1 day and 02:03:04 becomes 26:03:04. Widening first
          // keeps a large day count from overflowing.
          hours = uint64_t{t.Int4()} * 24;
          hours += t.Int1();
          minutes = t.Int1();
          seconds = t.Int1();
          if (n == 12) micros = t.Int4();
        }
        if (micros != 0) {
          cells[i] = ScratchFormat(scratch, "{}{:02}:{:02}:{:02}.{:06}", negative ? "-" : "", hours,
                                   minutes, seconds, micros);
        } else {
          cells[i] = ScratchFormat(scratch, "{}{:02}:{:02}:{:02}", negative ? "-" : "", hours,
                                   minutes, seconds);
        }
        break;
      }
      // Decimals, strings, blobs and the rest arrive as length-prefixed bytes, and the cell views
      // them in the payload.
      default: cells[i] = r.LengthEncodedString(); break;
    }
    if (!r.ok()) return std::unexpected(MalformedPacket());
  }
  if (!r.AtEnd()) return std::unexpected(MalformedPacket());
  return {};
}

}  // namespace client_robot::mysql
