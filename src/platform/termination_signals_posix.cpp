#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/run_within.h"
#include "platform/termination_signals.h"

namespace client_robot::platform {
namespace {

// The last words get this long; then the process ends whatever they wait for.
constexpr std::chrono::milliseconds kLastWordsLimit{2000};

}  // namespace

void OnTerminationRequest(std::function<void(std::string_view request)> last_words) {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  // Threads started later inherit the mask, so only sigwait below takes the signals.
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);

  std::thread([requests, last_words = std::move(last_words)] {
    int signal_number = 0;
    while (sigwait(&requests, &signal_number) != 0) {
    }
    const std::string_view request = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    if (last_words) RunWithin([last_words, request] { last_words(request); }, kLastWordsLimit);
    // End the process the way the signal would have: default action, delivered to
    // this thread.
    ::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
  }).detach();
}

int64_t ExitStatusOfRequest(std::string_view request) {
  return 128 + (request == "SIGINT" ? SIGINT : SIGTERM);
}

}  // namespace client_robot::platform

namespace client_robot::platform {

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace client_robot::platform
