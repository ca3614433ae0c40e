// What the delay proxy adds, measured from outside (bench/pipeline.sh runs it):
//   relay_accuracy echo
//       listens on a free 127.0.0.1 port, prints "port N", and echoes every connection
//   relay_accuracy ping PORT CONNECTIONS IN_FLIGHT SECONDS [SIZE]
//       CONNECTIONS connections to PORT, each keeping IN_FLIGHT messages of SIZE bytes
//       (default 64) on the way: a message goes out as soon as one comes back, each
//       stamped with the time it was sent. Prints the round trips made and their times.
// Run against the echo directly and through the proxy, the difference of the two is the
// round trip the proxy adds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The kernel may take only part of a buffer, so the loop sends the rest until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into a false return; without it SIGPIPE would end
// the process.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// TCP keeps no message boundaries, so one recv can return a piece of a message; this collects
// exactly size bytes. A peer that closes early (got is 0) counts as failure, even halfway through
// a message.
bool ReceiveAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Without TCP_NODELAY the kernel may hold a small message back until earlier data is acknowledged,
// and that wait would show up in the measured times.
void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int Echo() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address leaves the port at 0, so the kernel picks a free one at bind; getsockname then
  // reads it back into the same struct for printing.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("relay_accuracy: listen");
    return 1;
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  // Output to a pipe is buffered and the accept loop never returns, so without the flush a script
  // waiting for the port would not see it.
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    NoDelay(fd);
    // The detached thread owns its fd: it captures it by value and closes it when the client
    // closes or a send fails.
    std::thread([fd] {
      char buffer[65536];
      for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (!SendAll(fd, buffer, static_cast<size_t>(got))) break;
      }
      close(fd);
    }).detach();
  }
}

// Runs one thread per connection. Each collects its times in a vector of its own and takes the
// lock once, at the end, so the threads do not contend while measuring.
int Ping(uint16_t port, int connections, int in_flight, double seconds, size_t size) {
  std::mutex lock;
  std::vector<double> round_trips_ms;
  std::atomic<bool> failed{false};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failed = true;
        return;
      }
      NoDelay(fd);
      std::vector<char> message(size, 'x');
      std::vector<double> mine;
      // The send time travels in the first eight bytes of the message and comes back with the
      // echo, so no table of pending messages is needed. The buffer is also the receive buffer,
      // which works because each reply is read out before the next stamp is written.
      auto send_one = [&] {
        const int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(message.data(), &now, sizeof now);
        return SendAll(fd, message.data(), message.size());
      };
      int outstanding = 0;
      for (; outstanding < in_flight; ++outstanding) {
        if (!send_one()) failed = true;
      }
      // Keeps the window full until the end time, then only drains it: with IN_FLIGHT 4,
      // outstanding stays at 4 and afterwards falls 3, 2, 1, 0. The shared failed flag makes the
      // other threads leave too, once their current receive returns.
      while (outstanding > 0 && !failed) {
        if (!ReceiveAll(fd, message.data(), message.size())) {
          failed = true;
          break;
        }
        const Clock::time_point back = Clock::now();
        int64_t sent_at = 0;
        std::memcpy(&sent_at, message.data(), sizeof sent_at);
        mine.push_back(std::chrono::duration<double, std::milli>(
                           back - Clock::time_point(Clock::duration(sent_at)))
                           .count());
        --outstanding;
        if (back < end) {
          if (!send_one()) failed = true;
          ++outstanding;
        }
      }
      close(fd);
      const std::lock_guard guard(lock);
      round_trips_ms.insert(round_trips_ms.end(), mine.begin(), mine.end());
    });
  }
  // The threads hold references to this function's locals, so they must be joined before it
  // returns and before the times are read without the lock.
  for (auto& thread : threads) thread.join();
  if (failed || round_trips_ms.empty()) {
    std::fprintf(stderr, "relay_accuracy: a connection failed\n");
    return 1;
  }
  std::sort(round_trips_ms.begin(), round_trips_ms.end());
  // Picks a sample by truncated index, without interpolation: with 1000 sorted samples, q 0.99
  // gives 0.99 * 999 = 989.01, so index 989. It needs a non-empty vector, which the check above
  // ensures.
  auto at = [&](double q) {
    return round_trips_ms[static_cast<size_t>(q * static_cast<double>(round_trips_ms.size() - 1))];
  };
  std::printf(
      "round trips %zu, per second %.0f, min %.3f ms, p50 %.3f ms, p90 %.3f ms, "
      "p99 %.3f ms, max %.3f ms\n",
      round_trips_ms.size(), static_cast<double>(round_trips_ms.size()) / seconds,
      round_trips_ms.front(), at(0.5), at(0.9), at(0.99), round_trips_ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 2) return Echo();
  if (mode == "ping" && (argc == 6 || argc == 7)) {
    const int port = std::atoi(argv[2]);
    const int connections = std::atoi(argv[3]);
    const int in_flight = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const long size = argc == 7 ? std::atol(argv[6]) : 64;
    // A message must have room for the eight-byte time stamp, hence the lower bound on size. Text
    // that is not a number becomes 0 in atoi and is turned away here as well.
    if (port > 0 && port < 65536 && connections > 0 && in_flight > 0 && seconds > 0 && size >= 8) {
      return Ping(static_cast<uint16_t>(port), connections, in_flight, seconds,
                  static_cast<size_t>(size));
    }
  }
  std::fprintf(stderr,
               "usage: relay_accuracy echo\n"
               "       relay_accuracy ping PORT CONNECTIONS IN_FLIGHT SECONDS [SIZE]\n");
  return 2;
}
