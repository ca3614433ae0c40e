#pragma once
// Byte strings written as lists of numbers, for protocol tests.

#include <initializer_list>
#include <string>

namespace client_robot::testing {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace client_robot::testing
