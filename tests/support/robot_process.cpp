/*
 * Starts a child with posix_spawn in a fresh temporary directory, tracks it by pid and wait
 * status, and offers polling helpers for tests that wait on it or on database rows. The
 * constructor prepares environment, settings file and stream redirections before the spawn. After
 * that, pid_ is positive exactly while the child has not been reaped; Ended() and Stop() do the
 * reaping and store the status that ExitCode() and Signal() decode. Captured output stays readable
 * until the destructor removes the directory.
 */
#include "support/robot_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace client_robot::testing {

// The condition is tested before the deadline, so even a zero limit polls once. Pauses run 10, 20,
// 40, 80, 160, 160 ms; one is not cut short at the deadline, so the wait can overrun by a pause.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPollPause);
  }
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket
// never listens and is closed before the return.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

RobotProcess::RobotProcess(const std::map<std::string, std::string>& env_overrides, Streams streams,
                           const std::string& settings, std::vector<std::string> command) {
  char dir_template[] = "/tmp/client_robot_child_XXXXXX";
  dir_ = mkdtemp(dir_template);
  std::map<std::string, std::string> env;
  // Going through a map lets an override replace the inherited entry instead of leaving two
  // entries with the same name.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env_overrides) env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  // These pointers refer into `entries`, which must therefore be complete before this loop and
  // stay untouched until posix_spawn returns.
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The child runs in its own directory with the sample settings file in place, so
  // start-up finds its settings and any log directory stays there.
  std::filesystem::create_directory(dir_ + "/conf");
  if (settings.empty()) {
    std::filesystem::copy_file(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/conf/client_robot.json",
                               dir_ + "/conf/client_robot.json");
  } else {
    std::ofstream(dir_ + "/conf/client_robot.json") << settings;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. The output paths below are
  // absolute, so the change of directory does not affect them.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  if (streams == Streams::kAllClosed) posix_spawn_file_actions_addclose(&actions, 0);
  if (streams == Streams::kOutClosed || streams == Streams::kAllClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (streams == Streams::kMerged) {
    // One open file description: both streams share its offset, so the file keeps
    // the order in which the child wrote.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (streams == Streams::kErrClosed || streams == Streams::kAllClosed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (command.empty()) command.push_back(CLIENT_ROBOT_BINARY);
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so command[0] has to be a path to the program.
  const int spawned =
      posix_spawn(&pid_, command[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << command[0];
    // Makes Ended() true at once and keeps Stop() from signalling anything.
    pid_ = -1;
  }
}

// The child is stopped first, so that it no longer writes into the directory being removed. The
// error_code overload reports a failed removal without throwing.
RobotProcess::~RobotProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// WNOHANG makes waitpid return 0 while the child runs and its pid once it is reaped. Clearing pid_
// then matters: the kernel may reuse the number, and a later wait or kill must not touch it.
bool RobotProcess::Ended() {
  if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
  return pid_ <= 0;
}

bool RobotProcess::WaitEnd(std::chrono::milliseconds limit) {
  return WaitFor([&] { return Ended(); }, limit);
}

// After SIGTERM this waits without a limit, so it returns only when the child is gone. A child
// that had already ended gives false, which callers use to detect an early end.
bool RobotProcess::Stop() {
  if (Ended()) return false;
  kill(pid_, SIGTERM);
  waitpid(pid_, &status_, 0);
  pid_ = -1;
  return true;
}

// Meaningful only after the child was reaped: status_ starts at 0, which decodes as a normal exit
// with code 0.
int RobotProcess::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int RobotProcess::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string RobotProcess::Describe() const {
  if (pid_ <= 0) return "ended";
  const std::string task_dir = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code error;
  std::string text = "process " + std::to_string(pid_) + ":";
  for (const auto& task : std::filesystem::directory_iterator(task_dir, error)) {
    // stat: "tid (name) state ..." with the user and system ticks in fields 14 and 15.
    const std::string stat = ReadWhole(task.path() / "stat");
    // A thread name may itself contain spaces or parentheses, so the last ')' marks its end. A
    // thread that vanished meanwhile reads as empty text and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ", so index 0 is field 3, the state; fields 14 and 15 are then at 11 and 12, which
    // is why 13 entries are required.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
    if (after_name.size() < 13) continue;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    char cpu[32];
    // The tick counts are divided by ticks per second: 200 user and 50 system ticks at 100 per
    // second print as 2.50.
    std::snprintf(cpu, sizeof cpu, "%.2f",
                  (std::stod(after_name[11]) + std::stod(after_name[12])) / ticks);
    text += "\n  thread " + task.path().filename().string() + " " +
            stat.substr(stat.find('('), close - stat.find('(') + 1) + " state " + after_name[0] +
            ", " + cpu + " s of processor, waiting in " + ReadWhole(task.path() / "wchan");
  }
  return text;
}

std::string RobotProcess::Out() const { return ReadWhole(dir_ + "/out"); }

std::string RobotProcess::Err() const { return ReadWhole(dir_ + "/err"); }

int64_t Count(const ScratchDatabase& db, const std::string& where) {
  return std::stoll(db.Sql("SELECT COUNT(*) FROM alarm WHERE " + where + ";"));
}

std::map<std::string, std::string> EnvFor(const ScratchDatabase& db) {
  return {{"ROBOT_DB_NAME", db.name()}};
}

std::unique_ptr<RobotProcess> RobotWith(const ScratchDatabase& db,
                                        std::vector<std::string> arguments,
                                        std::map<std::string, std::string> env) {
  // merge() leaves existing keys alone, so a ROBOT_DB_NAME given by the caller wins over the one
  // for `db`.
  env.merge(EnvFor(db));
  arguments.insert(arguments.begin(), CLIENT_ROBOT_BINARY);
  return std::make_unique<RobotProcess>(env, RobotProcess::Streams::kSeparate, "", arguments);
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ReplayUntil(RobotProcess& robot, const ScratchDatabase& db, int64_t first_seq,
                 int64_t last_seq) {
  const std::string where =
      "alarm_seq BETWEEN " + std::to_string(first_seq) + " AND " + std::to_string(last_seq);
  // Sequence numbers 5 to 9 need 5 rows. A robot that ended also stops the wait, and Stop() below
  // then returns false and fails the test.
  const bool arrived =
      WaitFor([&] { return robot.Ended() || Count(db, where) >= last_seq - first_seq + 1; });
  EXPECT_TRUE(arrived) << "copies did not arrive; stdout:\n"
                       << robot.Out() << "\nstderr:\n"
                       << robot.Err();
  EXPECT_TRUE(robot.Stop()) << "robot ended early; stderr:\n" << robot.Err();
}

}  // namespace client_robot::testing
