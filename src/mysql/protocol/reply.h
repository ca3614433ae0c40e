#pragma once
// Decoding of the server's replies: OK, ERR and EOF packets, column definitions, and
// the rows of the text and the binary protocol.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/error.h"
#include "mysql/value.h"

namespace client_robot::mysql {

inline constexpr uint8_t kOkMarker = 0x00;
inline constexpr uint8_t kLocalInfileMarker = 0xFB;
inline constexpr uint8_t kEofMarker = 0xFE;
inline constexpr uint8_t kErrMarker = 0xFF;

// Column types of the protocol.
enum ColumnType : uint8_t {
  kTypeDecimal = 0x00,
  kTypeTiny = 0x01,
  kTypeShort = 0x02,
  kTypeLong = 0x03,
  kTypeFloat = 0x04,
  kTypeDouble = 0x05,
  kTypeNull = 0x06,
  kTypeTimestamp = 0x07,
  kTypeLongLong = 0x08,
  kTypeInt24 = 0x09,
  kTypeDate = 0x0A,
  kTypeTime = 0x0B,
  kTypeDateTime = 0x0C,
  kTypeYear = 0x0D,
  kTypeNewDate = 0x0E,
  kTypeVarChar = 0x0F,
  kTypeBit = 0x10,
  kTypeTimestamp2 = 0x11,
  kTypeDateTime2 = 0x12,
  kTypeTime2 = 0x13,
  kTypeJson = 0xF5,
  kTypeNewDecimal = 0xF6,
  kTypeEnum = 0xF7,
  kTypeSet = 0xF8,
  kTypeTinyBlob = 0xF9,
  kTypeMediumBlob = 0xFA,
  kTypeLongBlob = 0xFB,
  kTypeBlob = 0xFC,
  kTypeVarString = 0xFD,
  kTypeString = 0xFE,
  kTypeGeometry = 0xFF,
};

inline constexpr uint16_t kUnsignedFlag = 0x0020;

struct OkPacket {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
  uint16_t status = 0;
  uint16_t warnings = 0;
};

// An EOF packet: 0xFE and fewer than 9 bytes.
bool IsEofPacket(std::span<const uint8_t> payload);
uint16_t EofStatus(std::span<const uint8_t> payload);

Result<OkPacket> ParseOkPacket(std::span<const uint8_t> payload);
ServerError ParseErrorPacket(std::span<const uint8_t> payload);

struct ColumnDef {
  std::string name;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint16_t charset = 0;
};

// Reads a column definition (Protocol::ColumnDefinition41) into `column`, reusing its
// storage.
Result<void> ParseColumnDefinition(std::span<const uint8_t> payload, ColumnDef& column);

// Decodes one row into `cells` (resized to the column count). Text cells view
// `payload` or `scratch`; `scratch` holds the text of values that the protocol does
// not carry as text (unsigned integers of 2^63 and more, floats, times).
Result<void> DecodeTextRow(std::span<const uint8_t> payload, std::span<const ColumnDef> columns,
                           std::vector<Cell>& cells, std::string& scratch);
Result<void> DecodeBinaryRow(std::span<const uint8_t> payload, std::span<const ColumnDef> columns,
                             std::vector<Cell>& cells, std::string& scratch);

}  // namespace client_robot::mysql
