// The metrics endpoint: what it answers, and that no client can stop it or the recording.
#include "metrics/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "metrics/copy_record.h"
#include "metrics/prometheus_text.h"
#include "metrics/run_statistics.h"
#include "platform/socket.h"

namespace client_robot::metrics {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An endpoint on a free loopback port.
struct Started {
  std::unique_ptr<MetricsEndpoint> endpoint;
  uint16_t port = 0;
};

Started StartOnFreePort(MetricsEndpoint::Render render, std::string host = "127.0.0.1") {
  std::mt19937 random(std::random_device{}());
  std::string last_error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto port = static_cast<uint16_t>(20000 + random() % 40000);
    auto endpoint = MetricsEndpoint::Start({host, port}, render);
    if (endpoint) return {std::move(*endpoint), port};
    last_error = endpoint.error();
  }
  ADD_FAILURE() << "no free port: " << last_error;
  return {};
}

httplib::Client Scraper(uint16_t port, std::string host = "127.0.0.1") {
  httplib::Client client(host, port);
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(std::chrono::seconds(3));
  client.set_write_timeout(std::chrono::seconds(3));
  return client;
}

TEST(MetricsEndpointTest, AnswersOnlyGetAndHeadOfMetrics) {
  Started started = StartOnFreePort([] { return std::string("client_robot_workers 1\n"); });
  ASSERT_TRUE(started.endpoint);
  httplib::Client client = Scraper(started.port);

  auto get = client.Get("/metrics");
  ASSERT_TRUE(get) << httplib::to_string(get.error());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(get->body, "client_robot_workers 1\n");

  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/", 404},           {"GET", "/metrics/x", 404},   {"GET", "/metricsx", 404},
      {"HEAD", "/other", 404},     {"POST", "/metrics", 405},    {"PUT", "/metrics", 405},
      {"DELETE", "/metrics", 405}, {"OPTIONS", "/metrics", 405}, {"POST", "/x", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto response = client.send(request);
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(response->get_header_value("Allow"), "GET, HEAD");
    }
    EXPECT_EQ(response->body.find("client_robot"), std::string::npos);
  }
}

TEST(MetricsEndpointTest, PortAlreadyListenedOnIsAnErrorNamingTheAddress) {
  Started first = StartOnFreePort([] { return std::string(); });
  ASSERT_TRUE(first.endpoint);
  auto second = MetricsEndpoint::Start({"127.0.0.1", first.port}, [] { return std::string(); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string(first.port) +
                                ": the port is taken or the address is not this machine's");
  auto foreign = MetricsEndpoint::Start({"192.0.2.1", first.port}, [] { return std::string(); });
  EXPECT_FALSE(foreign.has_value());
}

TEST(MetricsEndpointTest, ServesOnIpv6Loopback) {
  Started started = StartOnFreePort([] { return std::string("x 1\n"); }, "::1");
  if (!started.endpoint) GTEST_SKIP() << "no IPv6 loopback here";
  httplib::Client client = Scraper(started.port, "::1");
  auto get = client.Get("/metrics");
  ASSERT_TRUE(get) << httplib::to_string(get.error());
  EXPECT_EQ(get->body, "x 1\n");
}

#ifndef _WIN32
TEST(MetricsEndpointTest, PromtoolAcceptsWhatTheEndpointServes) {
  RunStatistics statistics({"SMF/SZ_01", "AMF/\"odd\\\nname"}, true,
                           std::chrono::system_clock::now(), Clock::now());
  statistics.SetWorkers(2);
  statistics.RecordConnectionOpened();
  statistics.RecordSlotsLetGo(1);
  for (int i = 0; i < 100; ++i) {
    statistics.RecordCopy(
        Copy(static_cast<size_t>(i % 2), i, std::chrono::microseconds(50 * i),
             i % 10 == 0 ? CopyOutcome::ServerError(1146) : CopyOutcome::Inserted(),
             std::chrono::microseconds(i)));
  }
  Started started = StartOnFreePort([&statistics] {
    return RenderPrometheusText(statistics.Snapshot(Clock::now()), "1.0.0",
                                platform::ReadProcessUsage());
  });
  ASSERT_TRUE(started.endpoint);
  httplib::Client client = Scraper(started.port);
  auto get = client.Get("/metrics");
  ASSERT_TRUE(get);
  ASSERT_NE(get->body.find("process_resident_memory_bytes "), std::string::npos);

  char path[] = "/tmp/client_robot_metrics_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << get->body;
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  std::FILE* output = popen(command.c_str(), "r");
  ASSERT_NE(output, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, output) != nullptr) said += buffer;
  const int status = pclose(output);
  std::remove(path);
  EXPECT_EQ(status, 0) << "promtool (Debian's prometheus package) said: " << said << "\n"
                       << get->body;
}
#endif

// What the endpoint sends back on a connection that sends `pieces` one after another (a
// few milliseconds apart), until it closes the connection: "" when it dropped it.
std::string Exchange(uint16_t port, const std::vector<std::string>& pieces) {
  auto socket = platform::TcpSocket::Connect("tcp", "127.0.0.1:" + std::to_string(port));
  if (!socket) {
    ADD_FAILURE() << socket.error();
    return "";
  }
  for (const std::string& piece : pieces) {
    socket->WriteAll(piece.data(), piece.size());
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const auto read = socket->ReadSome(buffer, sizeof buffer);
    if (read.bytes == 0) break;
    reply.append(buffer, read.bytes);
  }
  return reply;
}

// The requests the endpoint reads itself: in pieces, at the size bound, in the forms a
// server must accept, and what it refuses.
TEST(MetricsEndpointTest, ReadsWholeRequestsUpToTheirBoundAndRefusesOthers) {
  Started started = StartOnFreePort([] { return std::string("x 1\n"); });
  ASSERT_TRUE(started.endpoint);
  const std::string line = "GET /metrics HTTP/1.1\r\n";
  static constexpr char kBinary[] = "\x00\x01 \x02 HTTP/1.1\r\n\r\n";
  // A head of exactly `size` bytes, with a filler field.
  auto head_of = [&line](size_t size) {
    const std::string field = "X-Fill: ";
    return line + field + std::string(size - line.size() - field.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string status_line;  // "" when dropped without an answer
  } cases[] = {
      {"in pieces",
       {"GE", "T /met", "rics HTTP/1.1\r\nHost: x\r", "\n\r", "\n"},
       "HTTP/1.1 200 OK"},
      {"bare line feeds", {"GET /metrics HTTP/1.1\nHost: x\n\n"}, "HTTP/1.1 200 OK"},
      {"with a query", {"GET /metrics?x=1 HTTP/1.0\r\n\r\n"}, "HTTP/1.1 200 OK"},
      {"absolute form", {"GET http://x:1/metrics HTTP/1.1\r\n\r\n"}, "HTTP/1.1 200 OK"},
      {"absolute form elsewhere",
       {"GET http://x/metricsx HTTP/1.1\r\n\r\n"},
       "HTTP/1.1 404 Not Found"},
      {"at the size bound", {head_of(kRequestBytes)}, "HTTP/1.1 200 OK"},
      {"a byte over the size bound", {head_of(kRequestBytes + 1)}, ""},
      {"HTTP/2", {"GET /metrics HTTP/2.0\r\n\r\n"}, "HTTP/1.1 505 HTTP Version Not Supported"},
      {"no version", {"GET /metrics\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"space in the target", {"GET /met rics HTTP/1.1\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"field without a colon", {line + "Host x\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"binary", {std::string(kBinary, sizeof kBinary - 1)}, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Exchange(started.port, c.pieces);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << reply;
    if (c.status_line == "HTTP/1.1 200 OK") {
      EXPECT_NE(reply.find("\r\nContent-Length: 4\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\nx 1\n")) << reply;
    }
  }
}

// A client that trickles a request that never ends, a byte every 50 ms, holds a serving
// thread until kRequestTime after its accept and no longer: a time-out on each read would
// hold it for as long as the client keeps trickling.
TEST(MetricsEndpointTest, TricklingClientIsDroppedAtTheRequestDeadline) {
  Started started = StartOnFreePort([] { return std::string("x 1\n"); });
  ASSERT_TRUE(started.endpoint);
  const auto connected = Clock::now();
  auto socket = platform::TcpSocket::Connect("tcp", "127.0.0.1:" + std::to_string(started.port));
  ASSERT_TRUE(socket.has_value()) << socket.error();
  std::atomic<bool> dropped{false};
  std::thread trickle([&] {
    const std::string request = "GET /metrics HTTP/1.1\r\nX-Endless: ";
    for (size_t byte = 0; !dropped.load() && Clock::now() - connected < kRequestTime * 10; ++byte) {
      const char c = byte < request.size() ? request[byte] : 'a';
      if (socket->WriteAll(&c, 1).error != 0) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  char reply[256];
  const auto read = socket->ReadSome(reply, sizeof reply);
  const auto held = Clock::now() - connected;
  dropped = true;
  trickle.join();
  EXPECT_EQ(read.bytes, 0u) << std::string(reply, read.bytes);
  // The deadline runs from the accept, a little after the connect; the upper margin is for
  // a loaded machine.
  EXPECT_GE(held, kRequestTime - milliseconds(50));
  EXPECT_LT(held, kRequestTime + milliseconds(2000))
      << std::chrono::duration_cast<milliseconds>(held).count() << " ms";
}

// With every serving thread held by a silent connection and kPendingConnections waiting,
// one more connection gets the oldest waiting one served at once: answered, since its
// request is there, long before a thread would have been free for it.
TEST(MetricsEndpointTest, OldestWaitingConnectionIsServedAtOnceWhenTooManyWait) {
  Started started = StartOnFreePort([] { return std::string("x 1\n"); });
  ASSERT_TRUE(started.endpoint);
  const std::string address = "127.0.0.1:" + std::to_string(started.port);
  auto connect = [&address] {
    auto socket = platform::TcpSocket::Connect("tcp", address);
    EXPECT_TRUE(socket.has_value()) << socket.error();
    return socket ? std::move(*socket) : platform::TcpSocket();
  };
  std::vector<platform::TcpSocket> silent;
  for (size_t i = 0; i < kEndpointWorkers; ++i) silent.push_back(connect());
  const auto oldest_connected = Clock::now();
  platform::TcpSocket oldest = connect();
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  oldest.WriteAll(request.data(), request.size());
  for (size_t i = 0; i < kPendingConnections; ++i) silent.push_back(connect());
  const auto all_connected = Clock::now() - oldest_connected;

  std::string reply;
  char buffer[4096];
  for (;;) {
    const auto read = oldest.ReadSome(buffer, sizeof buffer);
    if (read.bytes == 0) break;
    reply.append(buffer, read.bytes);
  }
  const auto answered = Clock::now() - oldest_connected;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // A thread is free only when the silent ones reach their deadline, kRequestTime after
  // their accept. Where merely connecting takes that long (Wine on a busy machine), an
  // answer served at once cannot be told from one served by a freed thread.
  if (all_connected > kRequestTime / 4) {
    GTEST_SKIP() << "connecting took "
                 << std::chrono::duration_cast<milliseconds>(all_connected).count()
                 << " ms: too slow here to tell";
  }
  EXPECT_LT(answered, kRequestTime / 2)
      << std::chrono::duration_cast<milliseconds>(answered).count() << " ms";
}

// A hundred connections that send a byte a second, malformed requests and a huge header,
// all at once, while a worker records copies and another scraper scrapes four times a
// second: every scrape is answered within the endpoint's request time (plus slack), the
// recording never pauses for long, and the endpoint stops at once afterwards.
TEST(MetricsEndpointTest, HostileClientsStopNeitherRecordingNorOtherScrapers) {
  RunStatistics statistics({"SMF/SZ_01"}, false, std::chrono::system_clock::now(), Clock::now());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> recorded{0};
  std::thread worker([&] {
    int64_t seq = 0;
    while (!stop.load()) {
      statistics.RecordCopy(Copy(0, seq, std::chrono::microseconds(seq % 2000)));
      ++seq;
      recorded.fetch_add(1);
      if (seq % 64 == 0) std::this_thread::yield();
    }
  });
  Started started = StartOnFreePort([&statistics] {
    return RenderPrometheusText(statistics.Snapshot(Clock::now()), "1.0.0", std::nullopt);
  });
  ASSERT_TRUE(started.endpoint);
  const std::string address = "127.0.0.1:" + std::to_string(started.port);

  // A hundred slow connections, each sending the next byte of a request every second.
  std::vector<platform::TcpSocket> slow;
  for (int i = 0; i < 100; ++i) {
    auto socket = platform::TcpSocket::Connect("tcp", address);
    ASSERT_TRUE(socket.has_value()) << socket.error();
    slow.push_back(std::move(*socket));
  }
  std::thread slowloris([&] {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t byte = 0; byte < 5 && !stop.load(); ++byte) {
      for (platform::TcpSocket& socket : slow) socket.WriteAll(&request[byte], 1);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // Malformed requests and a huge header, again and again.
#ifdef _WIN32
  // Twice what the endpoint reads, and no more: the client's write then fits into the
  // sockets' buffers. Under Wine a blocking send that has to wait for room is not woken
  // when the endpoint drops the connection (reset while waiting), and would wait for ever.
  constexpr size_t kOversized = 2 * kRequestBytes;
  constexpr size_t kLongPath = kOversized;
#else
  constexpr size_t kOversized = size_t{1} << 20;
  constexpr size_t kLongPath = 100000;
#endif
  std::thread malformed([&] {
    static constexpr char kBinary[] = "\x00\x01\x02 not http\r\n\r\n";
    const std::string huge_header =
        "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(kOversized, 'a') + "\r\n\r\n";
    const std::string requests[] = {
        std::string(kBinary, sizeof kBinary - 1),
        "GET /metrics HTTP/9.9\r\n\r\n",
        "GET " + std::string(kLongPath, '/') + " HTTP/1.1\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "BREW /metrics HTTP/1.1\r\n\r\n",
        huge_header,
    };
    while (!stop.load()) {
      for (const std::string& request : requests) {
        auto socket = platform::TcpSocket::Connect("tcp", address);
        if (!socket) continue;
        socket->WriteAll(request.data(), request.size());
        char reply[256];
        socket->ReadSome(reply, sizeof reply);
      }
    }
  });

  // The honest scraper, four times a second for four seconds.
  httplib::Client client = Scraper(started.port);
  uint64_t last_recorded = recorded.load();
  Clock::duration slowest{0};
  for (int scrape = 0; scrape < 16; ++scrape) {
    std::this_thread::sleep_for(milliseconds(250));
    const auto begin = Clock::now();
    auto get = client.Get("/metrics");
    slowest = std::max(slowest, Clock::now() - begin);
    ASSERT_TRUE(get) << "scrape " << scrape << ": " << httplib::to_string(get.error());
    EXPECT_EQ(get->status, 200);
    EXPECT_NE(
        get->body.find("client_robot_copies_total{element=\"SMF/SZ_01\",outcome=\"inserted\"}"),
        std::string::npos);
    const uint64_t now_recorded = recorded.load();
    EXPECT_GT(now_recorded, last_recorded) << "recording stood still around scrape " << scrape;
    last_recorded = now_recorded;
  }
  // The request time and a slack for a loaded machine (under Wine, whose sockets pass
  // through its server process, the slowest took 2.7 s on a machine with a load of 17);
  // Prometheus waits 10 s for a scrape by default.
  EXPECT_LT(slowest, kRequestTime + milliseconds(4000))
      << "slowest scrape took " << std::chrono::duration_cast<milliseconds>(slowest).count()
      << " ms";

  stop = true;
  slowloris.join();
  malformed.join();
  const auto stopping = Clock::now();
  started.endpoint->Stop();
  EXPECT_LT(Clock::now() - stopping, kRequestTime + milliseconds(1500));
  worker.join();
}

}  // namespace
}  // namespace client_robot::metrics
