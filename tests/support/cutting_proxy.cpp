/*
 * Relays TCP connections to a target port on loopback and breaks some of them on purpose.
 * AcceptLoop runs on one thread, pairs each client with a new connection to the target and hands
 * both sockets to a Forward thread, which asks Decide about each chunk it reads. Threads talk
 * through atomics: callers set the switches, and the acceptor alone opens and closes the listener
 * once it runs. All random draws share one generator behind random_lock_, so thread timing affects
 * which chunk gets which draw.
 */
#include "support/cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace client_robot::testing {
namespace {

// The wait is bounded because nothing wakes a polling thread when stopping_ or epoch_ changes;
// each loop has to come round and look.
constexpr int kPollMillis = 100;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// True when the chunk starts with the packet of the query "COMMIT".
bool IsCommit(const char* data, size_t size) {
  // The literal is in two pieces because C is a hex digit: written as one, the escape would
  // swallow it.
  constexpr std::string_view kCommit =
      "\x03"
      "COMMIT";
  return size >= 4 + kCommit.size() && std::string_view(data + 4, kCommit.size()) == kCommit;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

CuttingProxy::CuttingProxy(uint16_t target_port, uint32_t seed, uint32_t cut_one_in)
    : target_port_(target_port), cut_one_in_(cut_one_in), random_(seed) {
  // Listening happens on the caller's thread, so port() is valid when the constructor returns. On
  // failure it stays 0 and no acceptor starts.
  if (!Listen()) return;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

bool CuttingProxy::Listen() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // port_ is 0 the first time, so the system picks a port; the number read back below makes later
  // calls bind the same one.
  address.sin_port = htons(port_);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

bool CuttingProxy::SetListening(bool on) {
  listening_wanted_ = on;
  const int wanted = on ? 1 : 0;
  while (listening_state_ != wanted && listening_state_ != -1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return listening_state_ == wanted;
}

CuttingProxy::~CuttingProxy() {
  stopping_ = true;
  // The acceptor goes first, since it is what adds to threads_; after that the list is final and
  // each forwarder can be joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(threads_lock_);
  for (Forwarder& forwarder : threads_) forwarder.thread.join();
  if (listener_ >= 0) close(listener_);
}

void CuttingProxy::AcceptLoop() {
  while (!stopping_) {
    if (!listening_wanted_ && listener_ >= 0) {
      close(listener_);
      listener_ = -1;
      // The epoch moves on before the state is published, so forwarders are already outdated when
      // SetListening(false) returns.
      ++epoch_;
      listening_state_ = 0;
    } else if (listening_wanted_ && listener_ < 0) {
      listening_state_ = Listen() ? 1 : -1;
    }
    if (listener_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis / 10));
      continue;
    }
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMillis) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_port_);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    ++connections_;
    std::lock_guard lock(threads_lock_);
    // ended is set as a forwarder's last act, so this join hardly waits.
    std::erase_if(threads_, [](Forwarder& forwarder) {
      if (!forwarder.ended) return false;
      forwarder.thread.join();
      return true;
    });
    // The thread keeps a reference to its own entry, which holds because a list never moves its
    // elements.
    Forwarder& forwarder = threads_.emplace_back();
    forwarder.thread = std::thread([this, client, server, &forwarder] {
      Forward(client, server);
      forwarder.ended = true;
    });
  }
}

std::string CuttingProxy::ClientBytes() const {
  std::lock_guard lock(recorded_lock_);
  return recorded_;
}

CuttingProxy::Cut CuttingProxy::Decide(bool from_client, bool commit) {
  if (!cutting_ || cut_one_in_ == 0) return Cut::kNone;
  // A COMMIT is one command in five of an insert; it is cut more often so that
  // transactions lose their connection between statement and COMMIT many times.
  const uint32_t one_in = commit ? std::max<uint32_t>(1, cut_one_in_ / 8) : cut_one_in_;
  std::lock_guard lock(random_lock_);
  // Cuts when the draw from 0 to one_in - 1 is 0. With cut_one_in_ at 40 an ordinary chunk is cut
  // once in 40 and a COMMIT once in 5; below 16 every COMMIT is cut.
  if (std::uniform_int_distribution<uint32_t>(0, one_in - 1)(random_) != 0) return Cut::kNone;
  if (commit) return Cut::kBeforeCommand;
  // Replies are only ever cut in the middle; commands either way.
  if (!from_client) return Cut::kInPacket;
  return std::bernoulli_distribution(0.5)(random_) ? Cut::kBeforeCommand : Cut::kInPacket;
}

// Needs a size of at least 2, which Forward ensures; the result leaves at least one byte sent and
// one unsent.
size_t CuttingProxy::PartOf(size_t size) {
  std::lock_guard lock(random_lock_);
  return std::uniform_int_distribution<size_t>(1, size - 1)(random_);
}

size_t CuttingProxy::BetweenCommands(const char* data, size_t size) {
  std::vector<size_t> ends;
  for (size_t at = 0; at + 4 <= size;) {
    const size_t length = static_cast<unsigned char>(data[at]) |
                          (static_cast<size_t>(static_cast<unsigned char>(data[at + 1])) << 8) |
                          (static_cast<size_t>(static_cast<unsigned char>(data[at + 2])) << 16);
    at += 4 + length;
    if (at > size) return 0;
    ends.push_back(at);
  }
  // The last end is not a candidate, as a cut there would deliver everything. Packets with
  // payloads of 5 and 7 bytes end at 9 and 20, so only 9 can be drawn.
  if (ends.size() < 2 || ends.back() != size) return 0;
  std::lock_guard lock(random_lock_);
  if (!std::bernoulli_distribution(0.5)(random_)) return 0;
  return ends[std::uniform_int_distribution<size_t>(0, ends.size() - 2)(random_)];
}

// Owns both sockets and closes them on every way out of the loop.
void CuttingProxy::Forward(int client, int server) {
  char buffer[64 * 1024];
  pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  const int64_t epoch = epoch_;
  while (!stopping_ && epoch_ == epoch) {
    if (poll(ends, 2, kPollMillis) <= 0) continue;
    bool open = true;
    for (int side = 0; side < 2 && open; ++side) {
      if (ends[side].revents == 0) continue;
      const int from = ends[side].fd;
      const int to = ends[1 - side].fd;
      const ssize_t got = recv(from, buffer, sizeof buffer, 0);
      if (got <= 0) {
        open = false;
        break;
      }
      const auto size = static_cast<size_t>(got);
      // Recording comes before the decision, so a chunk that is then dropped still shows up in
      // ClientBytes.
      if (side == 0 && recording_) {
        std::lock_guard lock(recorded_lock_);
        recorded_.append(buffer, size);
      }
      const bool commit = side == 0 && IsCommit(buffer, size);
      Cut cut = Decide(side == 0, commit);
      // A single byte cannot be split: from the client it is dropped with a cut, from the server
      // it passes.
      if (cut == Cut::kInPacket && size < 2) cut = side == 0 ? Cut::kBeforeCommand : Cut::kNone;
      if (cut == Cut::kBeforeCommand) {
        ++(commit ? cuts_before_commit_ : cuts_before_command_);
        open = false;
      } else if (cut == Cut::kInPacket) {
        // A chunk of several whole commands (a pipelined write) is cut between two of them
        // every other time.
        const size_t between = side == 0 ? BetweenCommands(buffer, size) : 0;
        if (between > 0) {
          SendAll(to, buffer, between);
          ++cuts_between_commands_;
        } else {
          SendAll(to, buffer, PartOf(size));
          ++cuts_in_packet_;
        }
        open = false;
      } else {
        open = SendAll(to, buffer, size);
      }
    }
    if (!open) break;
  }
  close(client);
  close(server);
}

}  // namespace client_robot::testing
