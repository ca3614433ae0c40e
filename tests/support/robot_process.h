#pragma once
// client_robot run as a child process for end-to-end tests: its own working directory
// with the sample settings file, ROBOT_DB_* taken from the test's environment with
// overrides, and its standard output and standard error captured in files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace client_robot::testing {

// Upper bound for anything awaited from a child.
inline constexpr std::chrono::seconds kChildPatience{30};

// The longest pause between two polls of WaitFor. A poll that asks the database runs the
// mariadb client, tens of milliseconds of processor time: polled back to back, a waiting
// test would take a core from the tests beside it, and wait all the longer for it.
inline constexpr std::chrono::milliseconds kLongestPollPause{160};

// Polls `done` until it holds or `limit` has passed: at once, then after pauses growing
// from 10 ms to kLongestPollPause.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kChildPatience);

// The whole content of a file, empty when it cannot be read.
std::string ReadWhole(const std::string& path);

// A loopback port that nothing listens on.
uint16_t ClosedPort();

class RobotProcess {
 public:
  enum class Streams {
    kSeparate,   // standard output and standard error in files of their own
    kMerged,     // both in one file, in the order written: read it with Out()
    kOutClosed,  // standard output closed; standard error in its file
    kErrClosed,  // standard error closed; standard output in its file
    kAllClosed,  // standard input, output and error closed
  };

  // `settings`, when not empty, is the settings file the child finds in place of the
  // sample one. `command`, when not empty, is the command line to run instead of the
  // built program without arguments (the Windows program under Wine, say).
  explicit RobotProcess(const std::map<std::string, std::string>& env_overrides,
                        Streams streams = Streams::kSeparate, const std::string& settings = "",
                        std::vector<std::string> command = {});
  ~RobotProcess();
  RobotProcess(const RobotProcess&) = delete;
  RobotProcess& operator=(const RobotProcess&) = delete;

  // True once the child has ended; its wait status is then kept for ExitCode().
  bool Ended();
  // Waits for the end, `limit` at most; true when the child has ended.
  bool WaitEnd(std::chrono::milliseconds limit = kChildPatience);
  // Ends a running child with SIGTERM; true when it was still running.
  bool Stop();
  // The exit status, or -1 when the child did not exit normally.
  int ExitCode() const;
  // The signal that ended the child, or 0 when it exited.
  int Signal() const;
  // Standard output (with standard error too under Streams::kMerged).
  std::string Out() const;
  // Standard error; empty under Streams::kMerged.
  std::string Err() const;
  // What a child that has not ended is doing, for a test's failure message: each of its
  // threads with its state, its processor time and where the kernel holds it, so that
  // one waiting for ever can be told from one spinning.
  std::string Describe() const;
  // The child's process id, for signals of a test's own; -1 once it has ended.
  pid_t pid() const { return pid_; }
  // The child's working directory.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Rows of `db`'s alarm table that match the SQL condition `where`.
int64_t Count(const ScratchDatabase& db, const std::string& where);

// Environment overrides that point the robot at `db`.
std::map<std::string, std::string> EnvFor(const ScratchDatabase& db);

// The built program with `arguments`, pointed at `db` (and `env` on top), its standard
// streams in files of their own.
std::unique_ptr<RobotProcess> RobotWith(const ScratchDatabase& db,
                                        std::vector<std::string> arguments,
                                        std::map<std::string, std::string> env = {});

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Waits until the copies from `first_seq` to `last_seq` are stored in `db`, then stops
// the robot; a robot that ended early or copies that never arrive fail the test.
void ReplayUntil(RobotProcess& robot, const ScratchDatabase& db, int64_t first_seq,
                 int64_t last_seq);

}  // namespace client_robot::testing
