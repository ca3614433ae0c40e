#pragma once
// Reading a whole file of at most a given size, shared by both file layers.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

namespace client_robot::platform {

inline std::string TooLarge(size_t max_size) {
  return "is larger than " + std::to_string(max_size) + " bytes";
}

// Reads to the end through `read_some(buffer, size)`, which returns the bytes read, 0 at
// the end, or a negative number with errno set. Starts with room for `expected_size` and
// one byte more, to see a file that grew meanwhile; grows as needed, never past one byte
// over `max_size`.
template <class ReadSome>
std::expected<std::string, std::string> ReadBounded(size_t expected_size, size_t max_size,
                                                    ReadSome read_some) {
  std::string content(std::min(expected_size, max_size) + 1, '\0');
  size_t got = 0;
  while (true) {
    if (got == content.size()) {
      if (content.size() > max_size) break;
      content.resize(std::min(content.size() * 2, max_size + 1));
    }
    const long long n = read_some(content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_size) return std::unexpected(TooLarge(max_size));
  content.resize(got);
  return content;
}

}  // namespace client_robot::platform
