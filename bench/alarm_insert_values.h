#pragma once
// The 22 values of one alarm copy, in the insert's column order, shared by the
// benchmarks of the insert path. The statement itself comes from the record mapping.

#include <array>
#include <cstdint>
#include <string_view>

#include "mysql/value.h"

namespace client_robot::bench {

inline std::array<mysql::Param, 22> AlarmInsertValues(int64_t seq) {
  using namespace std::string_view_literals;
  return {seq,
          "SMF-SZ_01-20240305-000123"sv,
          "SZ_01"sv,
          int64_t{300'201},
          "N2 interface link down"sv,
          "2024-03-05 09:07:02"sv,
          "communication"sv,
          "major"sv,
          "P"sv,
          "SMF Shenzhen 01"sv,
          "SMF"sv,
          "N2/gNB-4401"sv,
          "9f0c3b2e-8d1a-4f5e-b6c7-1a2b3c4d5e6f"sv,
          "interface"sv,
          "rack=2,shelf=1,slot=7,port=3"sv,
          "Guangdong"sv,
          int64_t{1},
          "SCTP association lost"sv,
          "SP-3021"sv,
          "peer=10.20.30.40:38412; last cause='peer reset'"sv,
          int64_t{1},
          mysql::DateTime{2024, 3, 5, 10, 0, 0, 250'000'000}};
}

}  // namespace client_robot::bench
