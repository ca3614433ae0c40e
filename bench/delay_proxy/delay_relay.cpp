#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace client_robot::delay_proxy {
namespace {

// epoll keys of the relay's own files; a connection's sides are id * 2 + side.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kStopKey = 2;
// One read takes at most this much: one chunk.
constexpr size_t kReadSize = 64 << 10;
// Reads of one side per readiness, so that one busy connection does not starve the rest.
constexpr int kReadsPerEvent = 16;

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

timespec ToTimespec(Clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return value;
}

}  // namespace

// One relayed connection. Side 0 is the client's socket, side 1 the target's; direction d
// carries the bytes read from side d to side 1 - d.
struct DelayRelay::Pair {
  Pair(uint64_t key, int client, int target, Clock::duration one_way, size_t limit)
      : id(key), fds{client, target}, lines{DelayLine(one_way, limit), DelayLine(one_way, limit)} {}
  uint64_t id;
  std::array<int, 2> fds;
  std::array<DelayLine, 2> lines;
  bool connected = false;          // the target's connect has completed
  std::array<bool, 2> finished{};  // direction d passed its end on, or can deliver nothing
  std::array<bool, 2> want_out{};  // side s has due bytes its socket did not take
  std::array<bool, 2> registered{true, true};
  std::array<uint32_t, 2> interest{};  // what epoll watches on side s
};

DelayRelay::DelayRelay(RelayOptions options) : options_(std::move(options)) {}

DelayRelay::~DelayRelay() {
  for (auto& [id, pair] : pairs_) {
    close(pair->fds[0]);
    close(pair->fds[1]);
  }
  for (const int fd : {listener_, epoll_, timer_, stop_}) {
    if (fd >= 0) close(fd);
  }
}

bool DelayRelay::Listen(std::string& error) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (epoll_ < 0 || timer_ < 0 || stop_ < 0 || listener_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.listen_port);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    error = "127.0.0.1:" + std::to_string(options_.listen_port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  for (const auto& [fd, key] : {std::pair{listener_, kListenerKey}, std::pair{timer_, kTimerKey},
                                std::pair{stop_, kStopKey}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      error = std::strerror(errno);
      return false;
    }
  }
  return true;
}

void DelayRelay::Stop() {
  const uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
}

void DelayRelay::Run() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      if (key == kStopKey) return;
      if (key == kListenerKey) {
        Accept();
      } else if (key == kTimerKey) {
        OnTimer();
      } else if (auto found = pairs_.find(key / 2); found != pairs_.end()) {
        OnEvent(*found->second, static_cast<int>(key % 2), events[static_cast<size_t>(i)].events);
      }
    }
    ArmTimer();
  }
}

void DelayRelay::Accept() {
  for (;;) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.target_port);
    if (target < 0 || inet_pton(AF_INET, options_.target_host.c_str(), &address.sin_addr) != 1 ||
        (connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno != EINPROGRESS)) {
      // A target that refuses at once: the client sees its connection closed.
      if (target >= 0) close(target);
      close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(target);
    counters_.connections.fetch_add(1, std::memory_order_relaxed);
    const uint64_t id = next_id_++;
    auto pair =
        std::make_unique<Pair>(id, client, target, options_.round_trip / 2, options_.held_limit);
    // The client's bytes wait in their line until the target's connect completes.
    pair->interest = {EPOLLIN, EPOLLOUT};
    for (int side = 0; side < 2; ++side) {
      epoll_event event{};
      event.events = pair->interest[static_cast<size_t>(side)];
      event.data.u64 = id * 2 + static_cast<uint64_t>(side);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, pair->fds[static_cast<size_t>(side)], &event);
    }
    pairs_.emplace(id, std::move(pair));
  }
}

void DelayRelay::OnEvent(Pair& pair, int side, uint32_t events) {
  const auto s = static_cast<size_t>(side);
  if (side == 1 && !pair.connected) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(pair.fds[1], SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      Close(pair.id);
      return;
    }
    pair.connected = true;
    Flush(pair, 0);
    events &= ~static_cast<uint32_t>(EPOLLOUT);
  }
  const bool gone = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if ((events & EPOLLIN) != 0 || gone) Read(pair, side, gone);
  // A socket in error or hung up both ways takes nothing more: what was on its way to it
  // is dropped once its own bytes have all been read.
  if (gone && pair.lines[s].EndReceived()) pair.finished[1 - s] = true;
  if ((events & EPOLLOUT) != 0) Flush(pair, 1 - side);
  if (CloseIfFinished(pair)) return;
  Interest(pair, 0);
  Interest(pair, 1);
}

void DelayRelay::Read(Pair& pair, int direction, bool drain) {
  const auto d = static_cast<size_t>(direction);
  DelayLine& line = pair.lines[d];
  auto& chunks = direction == 0 ? counters_.chunks_to_target : counters_.chunks_to_client;
  auto& bytes = direction == 0 ? counters_.bytes_to_target : counters_.bytes_to_client;
  for (int reads = 0; reads < kReadsPerEvent || drain; ++reads) {
    const std::span<char> room = line.Room(kReadSize, drain);
    if (room.empty()) return;
    const ssize_t got = recv(pair.fds[d], room.data(), room.size(), 0);
    const Clock::time_point now = Clock::now();
    if (got > 0) {
      line.Arrived(static_cast<size_t>(got), now);
      wakes_.push_back({now + line.delay(), pair.id});
      chunks.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      if (line.Held() > counters_.most_held.load(std::memory_order_relaxed)) {
        counters_.most_held.store(line.Held(), std::memory_order_relaxed);
      }
      if (static_cast<size_t>(got) < room.size()) return;  // the socket is drained
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0 && errno == EINTR) continue;
    // Its end (or a reset, which then also reaches the other side as an end).
    line.EndArrived(now);
    wakes_.push_back({now + line.delay(), pair.id});
    return;
  }
}

void DelayRelay::Flush(Pair& pair, int direction) {
  const auto d = static_cast<size_t>(direction);
  const size_t to = 1 - d;
  if (pair.finished[d] || (direction == 0 && !pair.connected)) return;
  DelayLine& line = pair.lines[d];
  const Clock::time_point now = Clock::now();
  const std::span<const char> due = line.Due(now);
  pair.want_out[to] = false;
  if (!due.empty()) {
    const ssize_t sent = send(pair.fds[to], due.data(), due.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The receiver is gone: nothing more reaches it.
      pair.finished[d] = true;
      return;
    }
    if (sent > 0) line.Sent(static_cast<size_t>(sent));
    if (sent < 0 || static_cast<size_t>(sent) < due.size()) {
      pair.want_out[to] = true;
      return;
    }
  }
  if (line.EndDue(now)) {
    shutdown(pair.fds[to], SHUT_WR);
    pair.finished[d] = true;
  }
}

void DelayRelay::OnTimer() {
  uint64_t expirations = 0;
  (void)!read(timer_, &expirations, sizeof expirations);
  armed_ = {};
  const Clock::time_point now = Clock::now();
  while (!wakes_.empty() && wakes_.front().due <= now) {
    const uint64_t id = wakes_.front().pair;
    wakes_.pop_front();
    auto found = pairs_.find(id);
    if (found == pairs_.end()) continue;
    Pair& pair = *found->second;
    Flush(pair, 0);
    Flush(pair, 1);
    if (CloseIfFinished(pair)) continue;
    Interest(pair, 0);
    Interest(pair, 1);
  }
}

void DelayRelay::ArmTimer() {
  if (wakes_.empty() || wakes_.front().due == armed_) return;
  armed_ = wakes_.front().due;
  itimerspec when{};
  when.it_value = ToTimespec(armed_);
  // A due time already past still fires: timerfd takes zero for disarming.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void DelayRelay::Interest(Pair& pair, int side) {
  const auto s = static_cast<size_t>(side);
  if (!pair.registered[s]) return;
  const DelayLine& line = pair.lines[s];
  const bool reading = !line.EndReceived() && !pair.finished[s] && (side == 0 || pair.connected);
  if (!reading && line.EndReceived() && pair.finished[1 - s]) {
    // Nothing more to read from it or to write to it: epoll would only report its hang-up.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, pair.fds[s], nullptr);
    pair.registered[s] = false;
    return;
  }
  uint32_t wanted = 0;
  if (reading && !line.Full()) wanted |= EPOLLIN;
  if (pair.want_out[s] || (side == 1 && !pair.connected)) wanted |= EPOLLOUT;
  if (wanted == pair.interest[s]) return;
  pair.interest[s] = wanted;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = pair.id * 2 + s;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, pair.fds[s], &event);
}

bool DelayRelay::CloseIfFinished(Pair& pair) {
  if (!pair.finished[0] || !pair.finished[1]) return false;
  Close(pair.id);
  return true;
}

void DelayRelay::Close(uint64_t id) {
  auto found = pairs_.find(id);
  if (found == pairs_.end()) return;
  close(found->second->fds[0]);
  close(found->second->fds[1]);
  pairs_.erase(found);
}

}  // namespace client_robot::delay_proxy
