#include "support/headless_chromium.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace client_robot::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string Base64Decode(const std::string& text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return "";
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

std::string Tail(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// One browser: the child process and the two pipes of the protocol. Messages are JSON
// texts ended by a NUL byte each way.
class Browser {
 public:
  Browser(pid_t pid, int to_browser, int from_browser, Clock::time_point deadline)
      : pid_(pid), to_browser_(to_browser), from_browser_(from_browser), deadline_(deadline) {}
  ~Browser() {
    if (to_browser_ >= 0) close(to_browser_);
    if (from_browser_ >= 0) close(from_browser_);
    if (pid_ > 0) Reap(std::chrono::seconds(10));
  }

  // Sends a command; its answer comes through Await with the id returned.
  int Send(const std::string& method, Json params = Json::object(),
           const std::string& session = "") {
    Json message{{"id", ++last_id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = write(to_browser_, text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return last_id_;
  }

  // The next message, or nullopt when the browser closed its pipe or the deadline passed.
  std::optional<Json> Next() {
    for (;;) {
      if (const size_t end = buffer_.find('\0'); end != std::string::npos) {
        Json message = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        return message;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{from_browser_, POLLIN, 0};
      const int ready = poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = read(from_browser_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Ends the browser: asked to close, then killed with its process group when it is late.
  void Reap(std::chrono::seconds patience) {
    if (pid_ <= 0) return;
    const auto until = Clock::now() + patience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
  int to_browser_;
  int from_browser_;
  const Clock::time_point deadline_;
  int last_id_ = 0;
  std::string buffer_;
};

// What the events of the page add to the visit.
void Record(const Json& event, const std::string& page_url, PageVisit& visit) {
  const std::string method = event.value("method", "");
  const Json& params = event.contains("params") ? event["params"] : Json::object();
  if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "warning" || type == "assert") {
      visit.console_errors.push_back("console." + type + ": " +
                                     params.value("args", Json()).dump());
    }
  } else if (method == "Runtime.exceptionThrown") {
    visit.console_errors.push_back("exception: " + params.value("exceptionDetails", Json()).dump());
  } else if (method == "Log.entryAdded") {
    const Json& entry = params.contains("entry") ? params["entry"] : Json::object();
    const std::string level = entry.value("level", "");
    if (level == "error" || level == "warning") {
      visit.console_errors.push_back("log " + level + ": " + entry.value("text", "") + " " +
                                     entry.value("url", ""));
    }
  } else if (method == "Network.requestWillBeSent") {
    const std::string url = params.contains("request") ? params["request"].value("url", "") : "";
    if (url != page_url) visit.requests.push_back(url);
  } else if (method == "Page.javascriptDialogOpening") {
    visit.console_errors.push_back("dialog: " + params.value("message", ""));
  }
}

}  // namespace

std::optional<std::filesystem::path> FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::expected<PageVisit, std::string> VisitPage(const std::filesystem::path& chromium,
                                                const std::filesystem::path& page,
                                                const std::filesystem::path& scratch,
                                                std::chrono::seconds limit) {
  // A fresh profile: a browser finding another one's would hand the page to it and end.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::filesystem::create_directories(scratch);
  const std::filesystem::path log = scratch / "chromium.log";
  const std::string profile = "--user-data-dir=" + (scratch / "profile").string();
  // The browser reads commands on descriptor 3 and writes answers and events on 4.
  int commands[2];
  int answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  const std::vector<std::string> arguments = {
      chromium.string(), "--headless=new", "--remote-debugging-pipe", profile,
      // As root (a container, CI) the browser's sandbox cannot start.
      "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-default-apps", "--disable-extensions", "--mute-audio", "--hide-scrollbars",
      "--force-device-scale-factor=1", "--window-size=1024,768", "about:blank"};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own, so that a browser past its time is killed with its helpers.
    setpgid(0, 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // Moved above 4 first: a pipe's end may be 3 or 4 itself.
    const int read_end = fcntl(commands[0], F_DUPFD, 10);
    const int write_end = fcntl(answers[1], F_DUPFD, 10);
    if (out < 0 || in < 0 || read_end < 0 || write_end < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(out, 2) < 0 || dup2(read_end, 3) < 0 || dup2(write_end, 4) < 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(commands[0]);
  close(answers[1]);
  Browser browser(pid, commands[1], answers[0], Clock::now() + limit);
  const auto failure = [&](const std::string& what) {
    browser.Reap(std::chrono::seconds(0));
    return std::unexpected(what + "; the browser's output ends:\n" + Tail(log));
  };

  PageVisit visit;
  const std::string page_url = "file://" + std::filesystem::absolute(page).string();
  std::string session;
  // Waits for the answer to command `id`, recording the page's events on the way; the
  // answer's result, or nullopt (with `failed` set) on an error or the end of the pipe.
  std::string failed;
  bool loaded = false;
  const auto await = [&](int id) -> std::optional<Json> {
    if (id < 0) {
      failed = "the browser's pipe closed";
      return std::nullopt;
    }
    while (auto message = browser.Next()) {
      if (message->is_discarded()) continue;
      if (message->value("id", -1) == id) {
        if (message->contains("error")) {
          failed = "command " + std::to_string(id) + ": " + (*message)["error"].dump();
          return std::nullopt;
        }
        return message->value("result", Json::object());
      }
      if (message->value("method", "") == "Page.loadEventFired") loaded = true;
      Record(*message, page_url, visit);
    }
    failed = "no answer from the browser in time (or it ended)";
    return std::nullopt;
  };

  auto target = await(browser.Send("Target.createTarget", {{"url", "about:blank"}}));
  if (!target) return failure("Target.createTarget: " + failed);
  auto attached = await(browser.Send("Target.attachToTarget",
                                     {{"targetId", (*target)["targetId"]}, {"flatten", true}}));
  if (!attached) return failure("Target.attachToTarget: " + failed);
  session = (*attached)["sessionId"].get<std::string>();
  for (const char* domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"}) {
    if (!await(browser.Send(domain, Json::object(), session)))
      return failure(domain + (": " + failed));
  }
  if (!await(browser.Send("Page.navigate", {{"url", page_url}}, session))) {
    return failure("Page.navigate: " + failed);
  }
  while (!loaded) {
    auto message = browser.Next();
    if (!message) return failure("the page did not load in time");
    if (message->is_discarded()) continue;
    if (message->value("method", "") == "Page.loadEventFired") loaded = true;
    Record(*message, page_url, visit);
  }
  auto text = await(
      browser.Send("Runtime.evaluate",
                   {{"expression", "document.body.innerText"}, {"returnByValue", true}}, session));
  if (!text) return failure("Runtime.evaluate: " + failed);
  visit.text = (*text)["result"].value("value", "");
  auto metrics = await(browser.Send("Page.getLayoutMetrics", Json::object(), session));
  if (!metrics) return failure("Page.getLayoutMetrics: " + failed);
  const Json& size = (*metrics)["cssContentSize"];
  auto shot = await(browser.Send(
      "Page.captureScreenshot",
      {{"format", "png"},
       {"captureBeyondViewport", true},
       {"clip",
        {{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}}}},
      session));
  if (!shot) return failure("Page.captureScreenshot: " + failed);
  visit.screenshot = Base64Decode((*shot)["data"].get<std::string>());
  // Whatever the page still logged before it closes counts too.
  (void)await(browser.Send("Browser.close"));
  return visit;
}

}  // namespace client_robot::testing
