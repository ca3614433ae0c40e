#pragma once
// Lets the process finish its work when it is asked to stop (Ctrl-C, a service stop).

#include <cstdint>
#include <functional>
#include <string_view>

namespace client_robot::platform {

// From now on an interrupt or termination request (SIGINT, SIGTERM) runs `last_words`,
// given the request's name ("SIGINT", "SIGTERM"; on Windows "Ctrl-C", "Ctrl-Break",
// "console closed", "shutdown"), on a dedicated thread, waits for them two seconds at most, and
// then ends the process as the request would have without it (on POSIX: killed by that signal).
// Call it first thing in main, before any other thread starts, so that every thread leaves the
// requests to the dedicated one.
void OnTerminationRequest(std::function<void(std::string_view request)> last_words);

// The exit status of a process that `request` (a name as above) ends so: on POSIX 128 and
// the signal's number, as a shell reports it; on Windows STATUS_CONTROL_C_EXIT, with which
// the system's own handler ends the process.
int64_t ExitStatusOfRequest(std::string_view request);

}  // namespace client_robot::platform

namespace client_robot::platform {

// A write to a pipe whose reader has gone (standard output piped into `head`, say)
// then fails like any other write instead of ending the process.
void IgnoreBrokenPipes();

}  // namespace client_robot::platform
