#pragma once
// The date and time that a ZIP archive's first entry carries, read from the archive's
// bytes. libzip reports it only as an instant it converts with the C library's local
// time, which on Windows reads TZ its own way; the tests need the fields themselves.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace client_robot::testing {

// "YYYY-MM-DD hh:mm:ss" of the first entry's DOS date and time, as its central directory
// record holds them; empty when the archive cannot be read or its local header carries
// other fields.
inline std::optional<std::string> ZipEntryTime(const std::filesystem::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto u16 = [&](size_t at) -> uint32_t {
    return static_cast<uint8_t>(bytes[at]) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  // The end-of-central-directory record: 22 bytes, then a comment of up to 64 KiB.
  constexpr uint32_t kEnd = 0x06054b50, kCentral = 0x02014b50, kLocal = 0x04034b50;
  if (bytes.size() < 22) return std::nullopt;
  size_t end = bytes.size() - 22;
  while (u32(end) != kEnd) {
    if (end == 0 || bytes.size() - end > 22 + 0xFFFF) return std::nullopt;
    --end;
  }
  const size_t central = u32(end + 16);
  if (central + 46 > bytes.size() || u32(central) != kCentral) return std::nullopt;
  const uint32_t time = u16(central + 12), date = u16(central + 14);
  const size_t local = u32(central + 42);
  if (local + 30 > bytes.size() || u32(local) != kLocal || u16(local + 10) != time ||
      u16(local + 12) != date) {
    return std::nullopt;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980,
                (date >> 5) & 0xF, date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
  return text;
}

}  // namespace client_robot::testing
