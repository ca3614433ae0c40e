// How late this machine wakes a thread that waits for a deadline, through the replay's
// own clock: deadlines every 1/R seconds for D seconds, as a paced run with one worker
// waits, with nothing else to do. No schedule can start copies closer to their due time
// than this, so bench/storm.sh runs it beside each pacing run, over the same seconds.
//   wake_up_floor RATE SECONDS
// Prints "p50 X ms, p99 Y ms, max Z ms".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "replay/replay_clock.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wake_up_floor RATE SECONDS\n");
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  if (!(rate > 0) || !(seconds > 0)) {
    std::fprintf(stderr, "wake_up_floor: RATE and SECONDS must be positive numbers\n");
    return 2;
  }
  const auto waits = static_cast<size_t>(rate * seconds);
  const std::chrono::duration<double> period(1 / rate);
  client_robot::replay::SteadyReplayClock clock;
  std::vector<double> late_ms;
  late_ms.reserve(waits);
  const auto start = clock.Now();
  for (size_t k = 1; k <= waits; ++k) {
    const auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(period * k);
    clock.WaitUntil(due);
    late_ms.push_back(std::chrono::duration<double, std::milli>(clock.Now() - due).count());
  }
  std::sort(late_ms.begin(), late_ms.end());
  auto at = [&](double q) { return late_ms[static_cast<size_t>(q * (late_ms.size() - 1))]; };
  std::printf("p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5), at(0.99), late_ms.back());
  return 0;
}
