#pragma once
// Heap allocations made through operator new by the benchmark program so far, from every
// thread (bench/counted_new.cpp replaces the operators).
#include <cstdint>

namespace client_robot::bench {

uint64_t CountedAllocations();

}  // namespace client_robot::bench
