#pragma once
// A TCP relay on loopback that holds every chunk for half a round trip in each direction:
// a network with distance between a client and a server on one machine. Each accepted
// connection gets a connection of its own to the target; what one side sends reaches the
// other in order, half the round trip after it arrived, and a side's close follows its
// last byte as late. One thread serves every connection (epoll, with one timer set to the
// next chunk due), so many chunks and connections are on the way at once and no chunk
// waits for another's delay. The TCP handshake itself is not held: a connection opens at
// loopback speed, every byte after that is held. Linux only (epoll, timerfd, eventfd).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "delay_line.h"

namespace client_robot::delay_proxy {

struct RelayOptions {
  uint16_t listen_port = 0;  // on 127.0.0.1; 0: any free port
  std::string target_host = "127.0.0.1";
  uint16_t target_port = 0;
  Clock::duration round_trip{};
  // Bytes held per direction of a connection before the relay stops reading that side.
  size_t held_limit = 16 << 20;
};

// What the relay has done so far; readable from any thread.
struct RelayCounters {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> chunks_to_target{0};
  std::atomic<uint64_t> chunks_to_client{0};
  std::atomic<uint64_t> bytes_to_target{0};
  std::atomic<uint64_t> bytes_to_client{0};
  std::atomic<uint64_t> most_held{0};  // the most bytes one direction held at once
};

class DelayRelay {
 public:
  explicit DelayRelay(RelayOptions options);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // Binds the listening socket; the reason on failure.
  bool Listen(std::string& error);
  uint16_t port() const { return port_; }
  // Relays until Stop(); then closes every connection. Call from one thread.
  void Run();
  // From any thread (and from a signal handler: it writes one eventfd).
  void Stop();
  const RelayCounters& counters() const { return counters_; }

 private:
  struct Pair;
  struct Wake {
    Clock::time_point due;
    uint64_t pair;
  };

  void Accept();
  void OnEvent(Pair& pair, int side, uint32_t events);
  void Read(Pair& pair, int direction, bool drain);
  void Flush(Pair& pair, int direction);
  void OnTimer();
  void ArmTimer();
  void Interest(Pair& pair, int side);
  // Closes the pair once both directions are finished; true when it did.
  bool CloseIfFinished(Pair& pair);
  void Close(uint64_t id);

  RelayOptions options_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int epoll_ = -1;
  int timer_ = -1;
  int stop_ = -1;
  Clock::time_point armed_{};
  uint64_t next_id_ = 2;  // epoll keys id * 2 + side; 0 to 3 name the relay's own files
  std::unordered_map<uint64_t, std::unique_ptr<Pair>> pairs_;
  std::deque<Wake> wakes_;  // due times in order: the delay is the same for every chunk
  RelayCounters counters_;
};

}  // namespace client_robot::delay_proxy
