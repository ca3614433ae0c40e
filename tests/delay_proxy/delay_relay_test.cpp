// The relay against servers of the test's own on loopback: what one side sends reaches
// the other whole and in order, over many connections at once, and closes travel behind
// the last bytes. No test waits for time to pass beyond the relay's own delay, and none
// asserts how fast it is: only that it never delivers before the round trip it adds
// (bench/pipeline.sh measures its accuracy).
#include "delay_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace client_robot::delay_proxy {
namespace {

using std::chrono::milliseconds;

// Long enough for a loaded machine; a test that reaches it has failed.
constexpr int kPatienceMillis = 20000;

class RunningRelay {
 public:
  RunningRelay(uint16_t target_port, Clock::duration round_trip, size_t held_limit = 16 << 20)
      : relay_(RelayOptions{
            .target_port = target_port, .round_trip = round_trip, .held_limit = held_limit}) {
    std::string error;
    EXPECT_TRUE(relay_.Listen(error)) << error;
    thread_ = std::thread([this] { relay_.Run(); });
  }
  ~RunningRelay() {
    relay_.Stop();
    thread_.join();
  }
  uint16_t port() const { return relay_.port(); }
  const RelayCounters& counters() const { return relay_.counters(); }

 private:
  DelayRelay relay_;
  std::thread thread_;
};

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(fd_, 256), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  // The next connection, or -1 when none came in time.
  int Accept() const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, kPatienceMillis) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Echoes every connection's bytes until its end, then closes it: a thread per connection.
class EchoServer {
 public:
  EchoServer() {
    acceptor_ = std::thread([this] {
      for (int fd; (fd = listener_.Accept()) >= 0;) {
        if (stopping_) {
          close(fd);
          return;
        }
        echoes_.emplace_back([fd] {
          char buffer[16384];
          for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            if (send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
          }
          close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    // A last connection wakes the acceptor, which then ends.
    stopping_ = true;
    close(Connect(listener_.port()));
    acceptor_.join();
    for (auto& echo : echoes_) echo.join();
  }
  uint16_t port() const { return listener_.port(); }

  static int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

 private:
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::list<std::thread> echoes_;
};

int Connect(uint16_t port) { return EchoServer::Connect(port); }

bool SendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Everything until the end of the stream (or an error, or the patience runs out).
std::string ReadToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kPatienceMillis) != 1) {
      ADD_FAILURE() << "no end within " << kPatienceMillis << " ms";
      return bytes;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

std::string ReadExactly(int fd, size_t size) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kPatienceMillis) != 1) break;
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Sends `bytes` in writes of random sizes, then closes its sending side.
void SendInPieces(int fd, const std::string& bytes, uint32_t seed) {
  std::mt19937 random(seed);
  for (size_t done = 0; done < bytes.size();) {
    const size_t piece =
        std::min(bytes.size() - done, std::uniform_int_distribution<size_t>(1, 70000)(random));
    if (!SendAll(fd, bytes.substr(done, piece))) return;
    done += piece;
  }
  shutdown(fd, SHUT_WR);
}

TEST(DelayRelayTest, BytesArriveWholeAndInOrderBothWaysAndTheEndFollowsThem) {
  EchoServer echo;
  RunningRelay relay(echo.port(), milliseconds(2));
  const int fd = Connect(relay.port());
  const std::string sent = RandomBytes(8 << 20, 1);
  std::thread sender([&] { SendInPieces(fd, sent, 2); });
  // The echo closes once the client's end reached it, and its close comes back here.
  const std::string received = ReadToEnd(fd);
  sender.join();
  close(fd);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes came back changed or out of order";
}

TEST(DelayRelayTest, ManyConnectionsAtOnceKeepTheirOwnBytes) {
  EchoServer echo;
  RunningRelay relay(echo.port(), milliseconds(5));
  constexpr int kConnections = 100;
  std::vector<std::string> received(kConnections);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      const int fd = Connect(relay.port());
      const std::string sent = RandomBytes(64 << 10, static_cast<uint32_t>(100 + i));
      std::thread sender([&] { SendInPieces(fd, sent, static_cast<uint32_t>(i)); });
      received[static_cast<size_t>(i)] = ReadToEnd(fd);
      sender.join();
      close(fd);
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(received[static_cast<size_t>(i)] ==
                RandomBytes(64 << 10, static_cast<uint32_t>(100 + i)))
        << "connection " << i;
  }
  EXPECT_EQ(relay.counters().connections.load(), static_cast<uint64_t>(kConnections));
}

// Who closes first, and how: the other side reads every byte sent before the close,
// then the end.
TEST(DelayRelayTest, ACloseReachesTheOtherSideBehindTheLastBytes) {
  const struct {
    const char* name;
    bool server_first;
    bool half_close;  // shutdown(SHUT_WR) instead of close: the other way stays open
  } cases[] = {
      {"the server greets and closes", true, false},
      {"the client sends its last command and closes", false, false},
      {"the server ends its side and still reads", true, true},
      {"the client ends its side and still reads", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server;
    RunningRelay relay(server.port(), milliseconds(4));
    const int client = Connect(relay.port());
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    const int closer = c.server_first ? accepted : client;
    const int other = c.server_first ? client : accepted;
    ASSERT_TRUE(SendAll(closer, "last words"));
    if (c.half_close) {
      shutdown(closer, SHUT_WR);
      EXPECT_EQ(ReadToEnd(other), "last words");
      // The other way is still open: an answer reaches the side that ended its own.
      ASSERT_TRUE(SendAll(other, "answer"));
      close(other);
      EXPECT_EQ(ReadToEnd(closer), "answer");
      close(closer);
    } else {
      close(closer);
      EXPECT_EQ(ReadToEnd(other), "last words");
      close(other);
    }
  }
}

TEST(DelayRelayTest, ATargetThatRefusesClosesTheClientsConnection) {
  uint16_t closed_port = 0;
  {
    Listener gone;
    closed_port = gone.port();
  }
  RunningRelay relay(closed_port, milliseconds(2));
  const int client = Connect(relay.port());
  EXPECT_EQ(ReadToEnd(client), "");
  close(client);
}

TEST(DelayRelayTest, NoReplyComesBackSoonerThanTheRoundTrip) {
  EchoServer echo;
  const auto round_trip = milliseconds(30);
  RunningRelay relay(echo.port(), round_trip);
  const int fd = Connect(relay.port());
  for (int i = 0; i < 5; ++i) {
    const auto sent_at = Clock::now();
    ASSERT_TRUE(SendAll(fd, "ping"));
    ASSERT_EQ(ReadExactly(fd, 4), "ping");
    EXPECT_GE(Clock::now() - sent_at, round_trip) << "round trip " << i;
  }
  close(fd);
}

TEST(DelayRelayTest, ASlowReaderHoldsTheRelayToItsLimitAndLosesNothing) {
  Listener server;
  constexpr size_t kLimit = 256 << 10;
  RunningRelay relay(server.port(), milliseconds(2), kLimit);
  const int client = Connect(relay.port());
  const int accepted = server.Accept();
  ASSERT_GE(accepted, 0);
  const std::string sent = RandomBytes(8 << 20, 3);
  std::thread sender([&] { SendInPieces(client, sent, 4); });
  // Small reads: the relay's line fills and it stops reading the client meanwhile.
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = recv(accepted, buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<size_t>(got));
  }
  sender.join();
  close(client);
  close(accepted);
  EXPECT_TRUE(received == sent);
  // One read past the limit at most.
  EXPECT_LE(relay.counters().most_held.load(), kLimit + (64 << 10));
}

}  // namespace
}  // namespace client_robot::delay_proxy
