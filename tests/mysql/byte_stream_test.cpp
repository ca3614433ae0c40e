// The plain socket stream's reads that know how many bytes they need: such a read ends
// once they have all come, also when some were there before it began. (Linux wakes a
// receive that has taken some bytes only when as many more as the low-water mark have
// come.) Windows has no low-water mark; there these reads end at the first byte.
#ifndef _WIN32
#include "mysql/byte_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace client_robot::mysql {
namespace {

// Polls `done` for up to `limit`; true once it holds.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The scheduler state of thread `tid` of this process ('R' running, 'S' asleep, ...).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(SocketStreamTest, ReadOfMoreBytesThanAreThereEndsWhenAllHaveCome) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto socket =
      platform::TcpSocket::Connect("tcp", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  SocketStream stream(std::move(*socket));

  // Four bytes are there before the read of eight begins.
  ASSERT_EQ(::send(peer, "abcd", 4, 0), 4);
  ASSERT_TRUE(stream.WaitReadable(std::chrono::seconds(5)));
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    reader_tid = ::gettid();
    char buffer[16];
    const StreamIo io = stream.ReadSomeAtLeast(buffer, sizeof buffer, 8);
    got.assign(buffer, io.bytes);
    done = true;
  });
  // The other four come once the reader waits.
  ASSERT_TRUE(
      PollUntil([&] { return reader_tid.load() != 0 && (done || ThreadState(reader_tid) == 'S'); },
                std::chrono::seconds(5)));
  ASSERT_EQ(::send(peer, "efgh", 4, 0), 4);
  EXPECT_TRUE(PollUntil([&] { return done.load(); }, std::chrono::seconds(5)))
      << "the read still waits with all eight bytes there";
  ::close(peer);  // ends a read that still waits
  reader.join();
  EXPECT_EQ(got, "abcdefgh");
  ::close(listener);
}

}  // namespace
}  // namespace client_robot::mysql
#endif
