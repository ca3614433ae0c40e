#include "metrics/metrics_endpoint.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/prometheus_text.h"
#include "platform/served_socket.h"

namespace client_robot::metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the accept loop looks whether the endpoint is stopping: the longest Stop()
// waits for it.
constexpr std::chrono::milliseconds kStopCheck{100};

std::chrono::milliseconds Left(SteadyClock::time_point deadline) {
  const auto now = SteadyClock::now();
  // Compared first: time_point::min() (no waiting at all) minus now would overflow.
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// The request line of a request whose head arrived whole. Only what routing needs: the
// header fields are checked for form and not kept.
struct RequestLine {
  std::string_view method;
  std::string_view path;  // of the target, without its query
};

enum class HeadProblem { kMalformed, kVersion };

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The path of a request target: origin form ("/metrics?x"), or absolute form
// ("http://host:9464/metrics"), which a server must accept too.
std::optional<std::string_view> TargetPath(std::string_view target) {
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;  // "*" and the like
  std::string_view rest = target.substr(scheme_end + 3);
  const size_t path_begin = rest.find_first_of("/?");
  if (path_begin == std::string_view::npos || rest[path_begin] == '?') return "/";
  rest = rest.substr(path_begin);
  return rest.substr(0, rest.find('?'));
}

// Parses a request head: the request line, then header fields, each line ending in CRLF
// (or a bare LF, which a server may accept), up to the empty line.
std::expected<RequestLine, HeadProblem> ParseHead(std::string_view head) {
  auto next_line = [&head]() -> std::string_view {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view line = next_line();
  const size_t first_space = line.find(' ');
  const size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == 0 || last_space == first_space) {
    return std::unexpected(HeadProblem::kMalformed);
  }
  RequestLine request;
  request.method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  if (!std::all_of(request.method.begin(), request.method.end(), IsTokenChar) || target.empty() ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return std::unexpected(HeadProblem::kMalformed);
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return std::unexpected(HeadProblem::kMalformed);
  }
  if (version[5] != '1') return std::unexpected(HeadProblem::kVersion);
  const auto path = TargetPath(target);
  if (!path) return std::unexpected(HeadProblem::kMalformed);
  request.path = *path;
  for (std::string_view field = next_line(); !field.empty(); field = next_line()) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(field.begin(), field.begin() + static_cast<ptrdiff_t>(colon), IsTokenChar)) {
      return std::unexpected(HeadProblem::kMalformed);
    }
  }
  return request;
}

// Where the head of the request in `received` ends (after its empty line), if it is all
// there.
std::optional<size_t> HeadEnd(std::string_view received) {
  for (size_t at = received.find('\n'); at != std::string_view::npos;
       at = received.find('\n', at + 1)) {
    const size_t next = at + 1;
    if (next < received.size() && received[next] == '\n') return next + 1;
    if (next + 1 < received.size() && received[next] == '\r' && received[next + 1] == '\n') {
      return next + 2;
    }
  }
  return std::nullopt;
}

struct Answer {
  int status;
  std::string_view reason;
  std::string content_type;
  std::string body;
  bool allow = false;  // names the methods the path has
  bool head = false;   // the body is left out
};

Answer Route(const std::expected<RequestLine, HeadProblem>& request,
             const MetricsEndpoint::Render& render) {
  constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
  if (!request) {
    if (request.error() == HeadProblem::kVersion) {
      return {505, "HTTP Version Not Supported", std::string(kPlainText),
              "505 HTTP version not supported\n"};
    }
    return {400, "Bad Request", std::string(kPlainText), "400 bad request\n"};
  }
  if (request->path != "/metrics") {
    return {404, "Not Found", std::string(kPlainText), "404 page not found\n"};
  }
  if (request->method != "GET" && request->method != "HEAD") {
    return {405, "Method Not Allowed", std::string(kPlainText), "405 method not allowed\n",
            /*allow=*/true};
  }
  Answer answer{200, "OK", std::string(kPrometheusTextContentType), {}};
  answer.head = request->method == "HEAD";
  try {
    answer.body = render();
  } catch (const std::exception& e) {
    return {500, "Internal Server Error", std::string(kPlainText),
            fmt::format("500 cannot render the metrics: {}\n", e.what())};
  }
  return answer;
}

std::string FormatAnswer(const Answer& answer) {
  const std::time_t now = std::time(nullptr);
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nDate: {:%a, %d %b %Y %H:%M:%S} GMT\r\nContent-Type: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n",
      answer.status, answer.reason, fmt::gmtime(now), answer.content_type, answer.body.size());
  if (answer.allow) text += "Allow: GET, HEAD\r\n";
  text += "\r\n";
  if (!answer.head) text += answer.body;
  return text;
}

// Serves one accepted connection and closes it: reads its request, no more than
// kRequestBytes, until `read_deadline` (once past it, only what is already there counts),
// answers it within kResponseTime after that, and drops a request that is not whole in
// time, too long, or cut off.
void Serve(intptr_t socket, SteadyClock::time_point read_deadline,
           const MetricsEndpoint::Render& render) {
  std::string received(kRequestBytes, '\0');
  size_t size = 0;
  std::optional<size_t> head_end;
  while (!(head_end = HeadEnd(std::string_view(received.data(), size)))) {
    if (size == received.size()) break;  // too long
    if (!platform::WaitForSocket(socket, platform::SocketWait::kReadable, Left(read_deadline))) {
      break;  // not whole in time
    }
    const int64_t n = platform::ReceiveNow(socket, received.data() + size, received.size() - size);
    if (n <= 0) break;  // cut off, or a failed connection
    size += static_cast<size_t>(n);
  }
  if (head_end) {
    const std::string text =
        FormatAnswer(Route(ParseHead(std::string_view(received.data(), *head_end)), render));
    const auto write_deadline = std::max(read_deadline, SteadyClock::now()) + kResponseTime;
    for (size_t sent = 0; sent < text.size();) {
      if (!platform::WaitForSocket(socket, platform::SocketWait::kWritable, Left(write_deadline))) {
        break;
      }
      const int64_t n = platform::SendNow(socket, text.data() + sent, text.size() - sent);
      if (n < 0) break;
      sent += static_cast<size_t>(n);  // 0: no room after all; the wait fails past the deadline
    }
    // A body already there is read away, so that closing does not reset the connection
    // before the client has read the answer.
    for (size_t drained = 0; drained < kRequestBytes;) {
      const int64_t n = platform::ReceiveNow(socket, received.data(), received.size());
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  platform::CloseServedSocket(socket);
}

// Accepted connections waiting to be served, served by at most kEndpointWorkers threads
// started as needed, oldest first. Each connection's deadline runs from its arrival here.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(MetricsEndpoint::Render render) : render_(std::move(render)) {}
  ~ConnectionQueue() { Shutdown(); }

  void Add(intptr_t socket) {
    std::optional<Connection> overflow;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({socket, SteadyClock::now() + kRequestTime});
      if (pending_.size() > kPendingConnections) {
        overflow = pending_.front();
        pending_.pop_front();
      }
      if (idle_ == 0 && threads_.size() < kEndpointWorkers) {
        threads_.emplace_back([this] { Work(); });
      }
    }
    ready_.notify_one();
    // Too many waiting: the oldest is answered now if its request is there, else dropped.
    if (overflow) Serve(overflow->socket, SteadyClock::time_point::min(), render_);
  }

  // Serves the connections being served and those waiting without waiting for more of
  // their requests, then joins the threads.
  void Shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  struct Connection {
    intptr_t socket;
    SteadyClock::time_point deadline;
  };

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      --idle_;
      if (pending_.empty()) return;  // stopping, nothing left to close
      Connection connection = pending_.front();
      pending_.pop_front();
      // Once stopping, the rest is served without waiting, so that every socket is closed.
      if (stopping_) connection.deadline = SteadyClock::time_point::min();
      lock.unlock();
      Serve(connection.socket, connection.deadline, render_);
      lock.lock();
    }
  }

  const MetricsEndpoint::Render render_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Connection> pending_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct MetricsEndpoint::Impl {
  explicit Impl(intptr_t listener_socket, Render render)
      : listener(listener_socket), connections(std::move(render)) {}

  // Accepts until stopping; a wait on the listener ends at least every kStopCheck.
  void Accept() {
    while (!stopping.load()) {
      if (!platform::WaitForSocket(listener, platform::SocketWait::kReadable, kStopCheck)) {
        continue;
      }
      const intptr_t socket = platform::AcceptNow(listener);
      if (socket != platform::kNoSocket) connections.Add(socket);
    }
  }

  const intptr_t listener;
  ConnectionQueue connections;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

void MetricsEndpoint::Stop() {
  if (!impl_->acceptor.joinable()) return;
  impl_->stopping = true;
  impl_->acceptor.join();
  platform::CloseServedSocket(impl_->listener);
  impl_->connections.Shutdown();
}

std::expected<std::unique_ptr<MetricsEndpoint>, std::string> MetricsEndpoint::Start(
    const MetricsAddress& address, Render render) {
  const intptr_t listener =
      platform::OpenListener(address.host, address.port, static_cast<int>(kPendingConnections));
  if (listener == platform::kNoSocket) {
    return std::unexpected(
        fmt::format("cannot listen on {}: the port is taken or the address is not this machine's",
                    FormatMetricsAddress(address)));
  }
  auto impl = std::make_unique<Impl>(listener, std::move(render));
  impl->acceptor = std::thread([&started = *impl] { started.Accept(); });
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(impl)));
}

}  // namespace client_robot::metrics
