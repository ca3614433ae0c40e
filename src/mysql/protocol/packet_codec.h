#pragma once
// The framing and primitive encodings of the MySQL client/server protocol, as pure
// functions over byte buffers: 3-byte length + sequence number headers, payloads of
// 16 MiB and more split over several packets, and length-encoded integers and strings.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mysql/error.h"

namespace client_robot::mysql {

inline constexpr size_t kPacketHeaderSize = 4;
// Largest payload of one packet; a payload of this size is continued in the next one.
inline constexpr size_t kMaxPacketPayload = 0xFFFFFF;
// Largest payload this client sends; the server's max_allowed_packet is not queried.
inline constexpr size_t kMaxSendPayload = 4 * 1024 * 1024;
// Largest payload this client takes in: the largest max_allowed_packet a server accepts.
// A longer one cannot be a reply and would be buffered without end.
inline constexpr size_t kMaxReceivePayload = size_t{1} << 30;

// Capability flags.
inline constexpr uint32_t kClientLongPassword = 1u << 0;
inline constexpr uint32_t kClientLongFlag = 1u << 2;
inline constexpr uint32_t kClientConnectWithDb = 1u << 3;
inline constexpr uint32_t kClientLocalFiles = 1u << 7;
inline constexpr uint32_t kClientProtocol41 = 1u << 9;
inline constexpr uint32_t kClientSsl = 1u << 11;
inline constexpr uint32_t kClientTransactions = 1u << 13;
inline constexpr uint32_t kClientSecureConnection = 1u << 15;
inline constexpr uint32_t kClientMultiStatements = 1u << 16;
inline constexpr uint32_t kClientMultiResults = 1u << 17;
inline constexpr uint32_t kClientPluginAuth = 1u << 19;
inline constexpr uint32_t kClientPluginAuthLenencClientData = 1u << 21;

// Server status flags.
inline constexpr uint16_t kServerMoreResultsExist = 0x0008;

// Fixed error texts of the protocol layer.
inline constexpr std::string_view kMalformedPacket = "malformed packet";
inline constexpr std::string_view kInvalidConnection = "invalid connection";
inline constexpr std::string_view kBusyBuffer = "busy buffer";
inline constexpr std::string_view kPacketsOutOfSyncHigher =
    "commands out of sync. Did you run multiple statements at once?";
inline constexpr std::string_view kPacketsOutOfSyncLower =
    "commands out of sync. You can't run this command now";
inline constexpr std::string_view kPacketTooLarge =
    "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the "
    "server";

Error MalformedPacket();

// --- Writing -------------------------------------------------------------------------

void AppendInt1(std::string& out, uint8_t v);
void AppendInt2(std::string& out, uint16_t v);
void AppendInt4(std::string& out, uint32_t v);
void AppendInt8(std::string& out, uint64_t v);
void AppendLengthEncodedInt(std::string& out, uint64_t v);
void AppendLengthEncodedString(std::string& out, std::string_view s);
void AppendNulTerminated(std::string& out, std::string_view s);

// `buffer` holds kPacketHeaderSize reserved bytes followed by one payload. Fills in
// the header (splitting the payload into packets of kMaxPacketPayload bytes, with an
// empty packet after a payload that is an exact multiple of it) and returns the
// sequence number that the next packet of the exchange carries.
uint8_t FramePayload(std::string& buffer, uint8_t sequence);

// --- Reading -------------------------------------------------------------------------

// One packet at the front of a byte stream.
struct PacketHeader {
  uint32_t length = 0;
  uint8_t sequence = 0;
};
PacketHeader ParseHeader(std::span<const uint8_t, kPacketHeaderSize> header);

// The error for a packet whose sequence number is not the expected one.
Error SequenceError(uint8_t received, uint8_t expected);

// Outcome of taking one (possibly split) payload off the front of a stream.
struct ExtractedPayload {
  bool complete = false;             // false: more bytes are needed
  size_t consumed = 0;               // bytes of `stream` the payload and its headers took
  bool joined = false;               // true: the payload was split and is in `joined_out`
  std::span<const uint8_t> payload;  // the payload (inside `stream` or `joined_out`)
};

// Takes the next payload off `stream`, checking each packet's sequence number against
// `sequence` (advanced past every packet taken). A payload spread over several packets
// is joined into `joined_out`. Fails with a sequence error, or as a malformed packet as
// soon as the headers announce more than `max_payload` bytes; a zero-length first packet
// is reported as complete with an empty payload (the caller decides).
Result<ExtractedPayload> ExtractPayload(std::span<const uint8_t> stream, uint8_t& sequence,
                                        std::string& joined_out,
                                        size_t max_payload = kMaxReceivePayload);

// A cursor over a received payload. Reads past the end set the failed flag and
// return zero values; callers check ok() once after decoding.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  uint8_t Peek() const { return pos_ < data_.size() ? data_[pos_] : 0; }

  uint8_t Int1();
  uint16_t Int2();
  uint32_t Int3();
  uint32_t Int4();
  uint64_t Int8();
  // A length-encoded integer; `is_null` is set for the 0xFB marker.
  uint64_t LengthEncodedInt(bool* is_null = nullptr);
  std::string_view LengthEncodedString(bool* is_null = nullptr);
  std::string_view Bytes(size_t n);
  std::span<const uint8_t> ByteSpan(size_t n);
  // Up to the next NUL, which is skipped; to the end when there is none.
  std::string_view NulTerminated();
  std::string_view Rest();
  void Skip(size_t n) { (void)ByteSpan(n); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace client_robot::mysql
