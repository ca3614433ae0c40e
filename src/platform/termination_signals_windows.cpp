#include <windows.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/run_within.h"
#include "platform/termination_signals.h"

namespace client_robot::platform {
namespace {

// The last words get this long; then the system ends the process whatever they wait for.
constexpr std::chrono::milliseconds kLastWordsLimit{2000};

std::function<void(std::string_view)>& LastWords() {
  static std::function<void(std::string_view)> last_words;
  return last_words;
}

std::string_view RequestName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console closed";
    default: return "shutdown";
  }
}

// Runs on a thread of its own that the system starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      static std::once_flag once;
      std::call_once(once, [event] {
        if (LastWords()) RunWithin([event] { LastWords()(RequestName(event)); }, kLastWordsLimit);
      });
      break;
    }
    default: break;
  }
  // The next handler, finally the system's own, ends the process.
  return FALSE;
}

}  // namespace

void OnTerminationRequest(std::function<void(std::string_view request)> last_words) {
  LastWords() = std::move(last_words);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int64_t ExitStatusOfRequest(std::string_view /*request*/) {
  return static_cast<int64_t>(static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

}  // namespace client_robot::platform

namespace client_robot::platform {

// Windows has no SIGPIPE: a write to a closed pipe already fails with an error.
void IgnoreBrokenPipes() {}

}  // namespace client_robot::platform
