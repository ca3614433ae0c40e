/*
 * Turns values into MySQL wire bytes and received bytes back into values, lowest byte first in
 * both directions. The Append functions build a payload behind four reserved bytes, and
 * FramePayload then fills in or inserts the packet headers. On the way in, ExtractPayload takes
 * one whole payload off a stream and a PayloadReader decodes its fields. The caller's sequence
 * number moves only when a whole payload is present, so an incomplete stream can be offered again
 * with more bytes.
 */
#include "mysql/protocol/packet_codec.h"

#include <algorithm>
#include <cstring>

namespace client_robot::mysql {

Error MalformedPacket() { return Error(std::string(kMalformedPacket)); }

void AppendInt1(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void AppendInt2(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void AppendInt4(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendInt8(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The first byte tells the reader how wide the number is: 250 is the single byte FA, 251 becomes
// FC FB 00 and 65536 becomes FD 00 00 01. One-byte values stop at 250 because
// PayloadReader::LengthEncodedInt takes 0xFB as null and rejects 0xFF.
void AppendLengthEncodedInt(std::string& out, uint64_t v) {
  if (v < 251) {
    AppendInt1(out, static_cast<uint8_t>(v));
  } else if (v < (1u << 16)) {
    AppendInt1(out, 0xFC);
    AppendInt2(out, static_cast<uint16_t>(v));
  } else if (v < (1u << 24)) {
    AppendInt1(out, 0xFD);
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  } else {
    AppendInt1(out, 0xFE);
    AppendInt8(out, v);
  }
}

void AppendLengthEncodedString(std::string& out, std::string_view s) {
  AppendLengthEncodedInt(out, s.size());
  out.append(s);
}

void AppendNulTerminated(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

namespace {

// The length takes 24 bits, so callers pass at most kMaxPacketPayload; a length of 300 with
// sequence 2 is written as 2C 01 00 02.
void WriteHeader(char* at, size_t length, uint8_t sequence) {
  at[0] = static_cast<char>(length & 0xFF);
  at[1] = static_cast<char>((length >> 8) & 0xFF);
  at[2] = static_cast<char>((length >> 16) & 0xFF);
  at[3] = static_cast<char>(sequence);
}

}  // namespace

uint8_t FramePayload(std::string& buffer, uint8_t sequence) {
  // The reserved header bytes must already be in the buffer, or this unsigned subtraction wraps
  // around.
  const size_t payload_size = buffer.size() - kPacketHeaderSize;
  if (payload_size < kMaxPacketPayload) {
    WriteHeader(buffer.data(), payload_size, sequence);
    return static_cast<uint8_t>(sequence + 1);
  }
  // Split: every full packet is followed by another, the last one shorter (maybe empty).
  std::string framed;
  framed.reserve(buffer.size() + (payload_size / kMaxPacketPayload + 1) * kPacketHeaderSize);
  std::string_view payload(buffer.data() + kPacketHeaderSize, payload_size);
  // A payload of exactly 16777215 bytes goes round twice: a full packet, then one of length 0
  // whose short length tells the receiver that the payload is over. Starting at sequence 0, these
  // carry 0 and 1, and 2 is returned.
  while (true) {
    const size_t chunk = std::min(payload.size(), kMaxPacketPayload);
    char header[kPacketHeaderSize];
    WriteHeader(header, chunk, sequence);
    sequence = static_cast<uint8_t>(sequence + 1);
    framed.append(header, kPacketHeaderSize);
    framed.append(payload.substr(0, chunk));
    payload.remove_prefix(chunk);
    if (chunk < kMaxPacketPayload) break;
  }
  buffer.swap(framed);
  return sequence;
}

PacketHeader ParseHeader(std::span<const uint8_t, kPacketHeaderSize> header) {
  return {static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
              (static_cast<uint32_t>(header[2]) << 16),
          header[3]};
}

Error SequenceError(uint8_t received, uint8_t expected) {
  return Error(std::string(received > expected ? kPacketsOutOfSyncHigher : kPacketsOutOfSyncLower));
}

Result<ExtractedPayload> ExtractPayload(std::span<const uint8_t> stream, uint8_t& sequence,
                                        std::string& joined_out, size_t max_payload) {
  ExtractedPayload result;
  size_t pos = 0;
  // Works on a copy, so that a return for missing bytes leaves `sequence` as it was and the next
  // call can check the same packets again from the front.
  uint8_t seq = sequence;
  bool split = false;
  // First pass: check that every packet of the payload is present.
  size_t total = 0;
  while (true) {
    if (stream.size() - pos < kPacketHeaderSize) return result;
    const PacketHeader h = ParseHeader(stream.subspan(pos).first<kPacketHeaderSize>());
    if (h.sequence != seq) return std::unexpected(SequenceError(h.sequence, seq));
    // Refused before its bytes are awaited, so that a payload continued without end
    // is not buffered.
    if (h.length > max_payload - total) return std::unexpected(MalformedPacket());
    if (stream.size() - pos - kPacketHeaderSize < h.length) return result;
    seq = static_cast<uint8_t>(seq + 1);
    pos += kPacketHeaderSize + h.length;
    total += h.length;
    if (h.length < kMaxPacketPayload) break;
    split = true;
  }
  result.complete = true;
  result.consumed = pos;
  sequence = seq;
  // A payload in one packet is returned as a view into `stream` without copying, so it lasts only
  // as long as those bytes.
  if (!split) {
    result.payload = stream.subspan(kPacketHeaderSize, total);
    return result;
  }
  joined_out.clear();
  joined_out.reserve(total);
  for (size_t p = 0; p < pos;) {
    const PacketHeader h = ParseHeader(stream.subspan(p).first<kPacketHeaderSize>());
    joined_out.append(AsText(stream.subspan(p + kPacketHeaderSize, h.length)));
    p += kPacketHeaderSize + h.length;
  }
  result.joined = true;
  result.payload = AsBytes(joined_out);
  return result;
}

// --- PayloadReader ---------------------------------------------------------------------

std::span<const uint8_t> PayloadReader::ByteSpan(size_t n) {
  // A failure is sticky: the cursor jumps to the end and later reads fail too, which lets callers
  // decode many fields before checking ok(). Asking for 0 bytes succeeds even at the end.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    pos_ = data_.size();
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::string_view PayloadReader::Bytes(size_t n) { return AsText(ByteSpan(n)); }

uint8_t PayloadReader::Int1() {
  auto b = ByteSpan(1);
  return b.empty() ? 0 : b[0];
}

uint16_t PayloadReader::Int2() {
  auto b = ByteSpan(2);
  return b.empty() ? 0 : static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t PayloadReader::Int3() {
  auto b = ByteSpan(3);
  return b.empty() ? 0 : static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
}

uint32_t PayloadReader::Int4() {
  auto b = ByteSpan(4);
  if (b.empty()) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint64_t PayloadReader::Int8() {
  auto b = ByteSpan(8);
  if (b.empty()) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint64_t PayloadReader::LengthEncodedInt(bool* is_null) {
  if (is_null != nullptr) *is_null = false;
  const uint8_t first = Int1();
  switch (first) {
    case 0xFB:
      if (is_null != nullptr) *is_null = true;
      return 0;
    case 0xFC: return Int2();
    case 0xFD: return Int3();
    case 0xFE: return Int8();
    // 0xFF starts no length, so the reader fails here without moving to the end; remaining() then
    // reports 0.
    case 0xFF: ok_ = false; return 0;
    default: return first;
  }
}

std::string_view PayloadReader::LengthEncodedString(bool* is_null) {
  bool null = false;
  const uint64_t n = LengthEncodedInt(&null);
  if (is_null != nullptr) *is_null = null;
  if (null || !ok_) return {};
  // Compared in 64 bits before the cast, since a length cut down to a narrower size_t could pass
  // as a small one.
  if (n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  return Bytes(static_cast<size_t>(n));
}

std::string_view PayloadReader::NulTerminated() {
  if (!ok_) return {};
  const auto rest = data_.subspan(pos_);
  const auto* end = static_cast<const uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
  if (end == nullptr) return Rest();
  const size_t n = static_cast<size_t>(end - rest.data());
  auto out = Bytes(n);
  ++pos_;
  return out;
}

std::string_view PayloadReader::Rest() {
  if (!ok_) return {};
  return Bytes(data_.size() - pos_);
}

}  // namespace client_robot::mysql
