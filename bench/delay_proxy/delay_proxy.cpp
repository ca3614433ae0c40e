// The delay proxy: a TCP relay on 127.0.0.1 that holds every chunk for half the round
// trip in each direction (delay_relay.h). scripts/delay-proxy.sh starts and stops it.
//   delay_proxy --rtt=20ms --target=127.0.0.1:3306 [--port=P] [--held-limit=BYTES] [--realtime]
// Prints one line when it listens. SIGUSR1 writes its counters to standard error (the
// benchmarks read them between two marks); SIGTERM or SIGINT stops it, writing them once more.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "delay_relay.h"
#include "round_trip.h"

namespace {

using client_robot::delay_proxy::DelayRelay;
using client_robot::delay_proxy::RelayCounters;
using client_robot::delay_proxy::RelayOptions;

constexpr std::string_view kUsage =
    "usage: delay_proxy --rtt=ROUND_TRIP --target=HOST:PORT [--port=PORT] [--held-limit=BYTES]\n"
    "                   [--realtime]\n"
    "  --rtt         the round trip to add, with a unit: 500us, 2ms, 20ms, 1s\n"
    "  --target      where each connection is relayed to (an IPv4 address)\n"
    "  --port        the port to listen on, on 127.0.0.1 (default: any free port)\n"
    "  --held-limit  bytes held per direction of a connection before the relay stops\n"
    "                reading that side (default 16777216)\n"
    "  --realtime    relay at a real-time priority (SCHED_FIFO), so that a busy machine does\n"
    "                not make chunks late; needs root or CAP_SYS_NICE\n";

// Accepts the text only if all of it is one number that fits Number: "3306" passes, while "",
// "3306x" and an out-of-range value fail. After "3306x" `value` already holds 3306, so callers
// must go by the result.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseTarget(std::string_view text, RelayOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  options.target_host = std::string(text.substr(0, colon));
  in_addr address{};
  return inet_pton(AF_INET, options.target_host.c_str(), &address) == 1 &&
         ParseNumber(text.substr(colon + 1), options.target_port) && options.target_port != 0;
}

// Returns the exit status for main() to pass on. The views are printed with an explicit length
// because a string_view need not end in a null character.
int BadArgument(std::string_view argument) {
  std::fprintf(stderr, "delay_proxy: bad argument '%.*s'\n%.*s", static_cast<int>(argument.size()),
               argument.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Each counter is loaded on its own while the relay's thread may be adding to them, so a line
// written during traffic is not one consistent snapshot. The one written after the join is final.
void WriteCounters(const RelayCounters& counters) {
  std::fprintf(stderr,
               "delay_proxy: connections %llu, chunks to target %llu (%llu bytes), chunks to "
               "client %llu (%llu bytes), most held %llu bytes\n",
               static_cast<unsigned long long>(counters.connections.load()),
               static_cast<unsigned long long>(counters.chunks_to_target.load()),
               static_cast<unsigned long long>(counters.bytes_to_target.load()),
               static_cast<unsigned long long>(counters.chunks_to_client.load()),
               static_cast<unsigned long long>(counters.bytes_to_client.load()),
               static_cast<unsigned long long>(counters.most_held.load()));
}

}  // namespace

// Checks the arguments, opens the listener, then hands all relaying to a second thread while this
// one waits for signals. Exit status 2 means bad usage, 1 that listening failed, 0 a requested
// stop or the help text.
int main(int argc, char** argv) {
  RelayOptions options;
  bool have_rtt = false;
  bool have_target = false;
  bool realtime = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // "--rtt=20ms" splits into "--rtt" and "20ms". Without '=' the name is the whole argument and
    // the value is empty, which ParseNumber() refuses, so a bare "--port" is a bad argument.
    const size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : argument.substr(equals + 1);
    if (argument == "-h" || argument == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (name == "--rtt") {
      const auto round_trip = client_robot::delay_proxy::ParseRoundTrip(value);
      if (!round_trip) return BadArgument(argument);
      options.round_trip = *round_trip;
      have_rtt = true;
    } else if (name == "--target") {
      if (!ParseTarget(value, options)) return BadArgument(argument);
      // Compared with the whole argument, unlike the options that take a value, so "--realtime=1"
      // is refused.
      have_target = true;
    } else if (argument == "--realtime") {
      realtime = true;
    } else if (name == "--port") {
      if (!ParseNumber(value, options.listen_port)) return BadArgument(argument);
    } else if (name == "--held-limit") {
      // A limit of zero would make DelayLine::Full() true even with nothing held, and the relay
      // would never start reading.
      if (!ParseNumber(value, options.held_limit) || options.held_limit == 0) {
        return BadArgument(argument);
      }
    } else {
      return BadArgument(argument);
    }
  }
  if (!have_rtt || !have_target) {
    std::fprintf(stderr, "delay_proxy: --rtt and --target are required\n%.*s",
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }

  // The timer wakes the relay when a chunk is due: no slack beyond the kernel's own.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The signals are taken by sigwait below, not by the relay's thread.
  sigset_t signals;
  // Must come before the relay's thread is created, which inherits this mask as it does the timer
  // slack. Left unblocked in either thread, SIGUSR1 would end the process by default. SIGPIPE is
  // blocked too, and the loop below takes it without acting on it.
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGPIPE}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DelayRelay relay(options);
  std::string error;
  // Listens before the thread starts, since Run() needs the files that Listen() opens and port()
  // is printed below.
  if (!relay.Listen(error)) {
    std::fprintf(stderr, "delay_proxy: cannot listen: %s\n", error.c_str());
    return 1;
  }
  std::thread relaying([&relay] { relay.Run(); });
  const char* priority = "normal priority";
  if (realtime) {
    // Above every ordinary process: the chunks leave when due however busy the machine
    // is. The kernel's real-time throttling still leaves the others 5 % of each second.
    sched_param parameter{};
    parameter.sched_priority = 10;
    // Applies to the relay's thread only. The call returns its error instead of setting errno, and
    // a refusal is reported in the line below but does not stop the proxy.
    const int error = pthread_setschedparam(relaying.native_handle(), SCHED_FIFO, &parameter);
    priority = error == 0 ? "real-time priority" : "normal priority (real-time refused)";
  }
  // Prints the port from the relay, not from the options, because with port 0 the kernel chooses
  // one.
  std::printf("delay_proxy: listening on 127.0.0.1:%u, relaying to %s:%u, round trip %.3f ms, %s\n",
              relay.port(), options.target_host.c_str(), options.target_port,
              std::chrono::duration<double, std::milli>(options.round_trip).count(), priority);
  // Output to a pipe or file is buffered in full, so without the flush a script waiting for this
  // line would not see it while the proxy runs.
  std::fflush(stdout);

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      WriteCounters(relay.counters());
    } else if (signal == SIGTERM || signal == SIGINT) {
      break;
    }
  }
  // Stop() wakes the relay through its eventfd and Run() returns. The join must follow before
  // `relay` is destroyed, and destroying a thread that is still joinable would terminate the
  // program.
  relay.Stop();
  relaying.join();
  WriteCounters(relay.counters());
  return 0;
}
