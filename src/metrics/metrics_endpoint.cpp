#include "metrics/metrics_endpoint.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/prometheus_text.h"
#include "platform/served_socket.h"

namespace client_robot::metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

// When the connection now being served on this thread must have sent its request. Set by
// the connection queue before it runs a connection's task.
thread_local SteadyClock::time_point connection_deadline;

std::chrono::milliseconds Left(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// One accepted connection as the HTTP library reads and writes it, within its deadlines.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t socket, SteadyClock::time_point read_deadline)
      : socket_(socket),
        read_deadline_(read_deadline),
        write_deadline_(std::max(read_deadline, SteadyClock::now()) + kResponseTime) {}

  bool is_readable() const override {
    return platform::WaitForSocket(Handle(), platform::SocketWait::kReadable, Left(read_deadline_));
  }
  bool is_writable() const override {
    return platform::WaitForSocket(Handle(), platform::SocketWait::kWritable,
                                   Left(write_deadline_));
  }

  ssize_t read(char* data, size_t size) override {
    if (received_ >= kRequestBytes) return -1;
    size = std::min(size, kRequestBytes - received_);
    if (!is_readable()) return -1;
    const int64_t n = platform::ReceiveNow(Handle(), data, size);
    if (n > 0) received_ += static_cast<size_t>(n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) return -1;
      const int64_t n = platform::SendNow(Handle(), data + sent, size - sent);
      if (n < 0) return -1;
      // 0: no room after all; is_writable() waits again, or fails once past the deadline.
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return socket_; }

 private:
  intptr_t Handle() const { return static_cast<intptr_t>(socket_); }

  socket_t socket_;
  SteadyClock::time_point read_deadline_;
  SteadyClock::time_point write_deadline_;
  size_t received_ = 0;
};

// The HTTP library's server with every connection read through a DeadlineStream, one
// request per connection.
class DeadlineServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t socket) override {
    DeadlineStream stream(socket, connection_deadline);
    bool connection_closed = false;
    const bool served = process_request(stream, /*close_connection=*/true, connection_closed,
                                        [](httplib::Request&) {});
    platform::CloseServedSocket(static_cast<intptr_t>(socket));
    return served;
  }
};

// The tasks of accepted connections (each reads, answers and closes one), run by at most
// kEndpointWorkers threads started as needed, oldest first. Each connection's deadline
// runs from its arrival here.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ~ConnectionQueue() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    Task overflow;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({SteadyClock::now() + kRequestTime, std::move(task)});
      if (pending_.size() > kPendingConnections) {
        overflow = std::move(pending_.front());
        pending_.pop_front();
      }
      if (idle_ == 0 && threads_.size() < kEndpointWorkers) {
        threads_.emplace_back([this] { Work(); });
      }
    }
    ready_.notify_one();
    // Too many waiting: the oldest is answered now if its request is there, else dropped.
    if (overflow.run) Run(SteadyClock::time_point::min(), overflow.run);
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  struct Task {
    SteadyClock::time_point deadline;
    std::function<void()> run;
  };

  static void Run(SteadyClock::time_point deadline, const std::function<void()>& run) {
    connection_deadline = deadline;
    run();
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      --idle_;
      if (pending_.empty()) return;  // stopping, nothing left to close
      Task task = std::move(pending_.front());
      pending_.pop_front();
      // Once stopping, the rest is served without waiting, so that every socket is closed.
      if (stopping_) task.deadline = SteadyClock::time_point::min();
      lock.unlock();
      Run(task.deadline, task.run);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> pending_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct MetricsEndpoint::Impl {
  DeadlineServer server;
  std::thread listener;
  std::atomic<bool> listener_done{false};
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

void MetricsEndpoint::Stop() {
  if (!impl_->listener.joinable()) return;
  impl_->server.stop();
  impl_->listener.join();
}

std::expected<std::unique_ptr<MetricsEndpoint>, std::string> MetricsEndpoint::Start(
    const MetricsAddress& address, Render render) {
  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  server.new_task_queue = [] { return new ConnectionQueue(); };
  server.set_socket_options(
      [](socket_t socket) { platform::SetListenerOptions(static_cast<intptr_t>(socket)); });
  server.set_read_timeout(kRequestTime);
  server.set_write_timeout(kResponseTime);
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(kRequestBytes);
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/metrics") {
      response.status = 404;
      response.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
      response.set_content("405 method not allowed\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/metrics",
             [render = std::move(render)](const httplib::Request&, httplib::Response& response) {
               response.set_content(render(), std::string(kPrometheusTextContentType));
             });
  if (!server.bind_to_port(address.host, address.port)) {
    return std::unexpected(
        fmt::format("cannot listen on {}: the port is taken or the address is not this machine's",
                    FormatMetricsAddress(address)));
  }
  Impl& started = *impl;
  impl->listener = std::thread([&started] {
    started.server.listen_after_bind();
    started.listener_done = true;
  });
  // The library's stop() does nothing before its loop runs: wait for the loop, so that
  // Stop() right after Start() cannot miss it.
  while (!server.is_running() && !started.listener_done) std::this_thread::yield();
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(impl)));
}

}  // namespace client_robot::metrics
