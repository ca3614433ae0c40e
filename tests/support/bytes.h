#pragma once
// Byte strings written as lists of numbers, for protocol tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace client_robot::testing {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One protocol packet: the three-byte payload length, the sequence number, the payload.
inline std::string Packet(std::string_view payload, uint8_t seq) {
  std::string p;
  p.push_back(static_cast<char>(payload.size() & 0xFF));
  p.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  p.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
  p.push_back(static_cast<char>(seq));
  p.append(payload);
  return p;
}

}  // namespace client_robot::testing
