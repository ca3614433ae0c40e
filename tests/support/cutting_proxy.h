#pragma once
// A TCP forwarder on loopback that cuts connections at random moments, for tests of
// how client_robot survives connections lost under it. Each accepted connection is
// forwarded to 127.0.0.1:<target_port> by a thread of its own; a seeded generator
// decides where to cut:
//   - before a command: the client's chunk is dropped and both sides are closed;
//   - in the middle of a packet: part of a chunk (either direction) goes out, then
//     both sides are closed;
//   - between commands: of a chunk of several whole commands from the client (a pipelined
//     write), the first ones go out, then both sides are closed;
//   - before a COMMIT: the statement ran, its transaction's COMMIT never arrives.
// The server sees an ordinary disconnect in each case. Its sockets are closed on exec, so
// that a server a test starts meanwhile does not hold them open.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace client_robot::testing {

class CuttingProxy {
 public:
  // `cut_one_in`: on average one chunk in this many is cut (0: never cut).
  CuttingProxy(uint16_t target_port, uint32_t seed, uint32_t cut_one_in);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  uint16_t port() const { return port_; }
  // Cuts made so far, by kind.
  int64_t CutsBeforeCommand() const { return cuts_before_command_; }
  int64_t CutsInPacket() const { return cuts_in_packet_; }
  int64_t CutsBeforeCommit() const { return cuts_before_commit_; }
  int64_t CutsBetweenCommands() const { return cuts_between_commands_; }
  int64_t Cuts() const {
    return CutsBeforeCommand() + CutsInPacket() + CutsBeforeCommit() + CutsBetweenCommands();
  }
  int64_t Connections() const { return connections_; }
  // Cuts are made only while cutting is on; it starts off, so that a client can first
  // get through its start-up.
  void SetCutting(bool on) { cutting_ = on; }
  // Off: the proxy stops as a relay that was shut down does: its port refuses
  // connections and those it forwarded are closed. On again: it listens on the same
  // port. Returns once the change is made (false when the port could not be bound again).
  bool SetListening(bool on);
  // While recording is on (it starts off), the bytes that clients send are kept.
  void SetRecording(bool on) { recording_ = on; }
  // What clients sent while recording, every connection's bytes in arrival order.
  std::string ClientBytes() const;

 private:
  enum class Cut { kNone, kBeforeCommand, kInPacket };
  // Opens the listener on port_ (any free port while it is 0); false on failure.
  bool Listen();
  void AcceptLoop();
  void Forward(int client, int server);
  Cut Decide(bool from_client, bool commit);
  size_t PartOf(size_t size);
  // Where a cut between two of the whole packets that make up `data` falls, chosen at
  // random; 0 (no such cut) when they are fewer than two or do not fill it, and every
  // other time.
  size_t BetweenCommands(const char* data, size_t size);

  uint16_t target_port_;
  uint32_t cut_one_in_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cutting_{false};
  std::atomic<int64_t> cuts_before_command_{0};
  std::atomic<int64_t> cuts_in_packet_{0};
  std::atomic<int64_t> cuts_before_commit_{0};
  std::atomic<int64_t> cuts_between_commands_{0};
  std::atomic<int64_t> connections_{0};
  std::atomic<bool> recording_{false};
  // What SetListening asked, what the acceptor made of it, and the forwarders' epoch:
  // a forwarder of an earlier epoch closes its connection.
  std::atomic<bool> listening_wanted_{true};
  std::atomic<int> listening_state_{1};  // 1 listening, 0 not, -1 could not bind
  std::atomic<int64_t> epoch_{0};
  mutable std::mutex recorded_lock_;
  std::string recorded_;
  std::mutex random_lock_;
  std::mt19937 random_;
  // One per connection; those that have ended are joined at the next accept, so that a
  // client reconnecting thousands of times does not pile up ended threads' stacks.
  struct Forwarder {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  std::mutex threads_lock_;
  std::list<Forwarder> threads_;
  std::thread acceptor_;
};

}  // namespace client_robot::testing
