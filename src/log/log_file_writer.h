#pragma once
// The log file output of the diagnostic log: appends lines to a live log file through
// a 4096-byte buffer, rotates the file into a ZIP archive when it would reach its size
// limit and when the local date changes, and removes archives older than the retention
// period at the first line of each new day.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/diagnostic_log.h"
#include "platform/files.h"

namespace client_robot {

class LogFileWriter : public LineSink {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using TextOutput = std::function<void(std::string_view)>;
  // Runs a task in the background (the retention sweep).
  using TaskRunner = std::function<void(std::function<void()>)>;

  static constexpr int64_t kDefaultRetentionDays = 31;
  static constexpr int64_t kDefaultMaxFileSize = 67108864;  // 64 MiB
  static constexpr size_t kBufferSize = 4096;

  // What the writer talks to besides the file system; empty members take the system
  // clock, standard error, standard output and a detached thread.
  struct Surroundings {
    WallClock clock;
    TextOutput standard_error;
    TextOutput standard_output;
    TaskRunner run_in_background;
  };

  // Nothing is opened until the first line is written.
  explicit LogFileWriter(std::filesystem::path path, Surroundings surroundings = {});
  // Writes what is still buffered.
  ~LogFileWriter() override;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Accepts one finished line, line feed included. Failures are not reported.
  void WriteLine(std::string_view line) override;
  // The same, returning what went wrong when the line did not reach the file.
  platform::Failure Accept(std::string_view line);

  // Writes the buffered lines into the open file, if any.
  void Flush();
  // The same, unless the writer stays busy for longer than `patience` (a line waiting
  // on a standard error that nobody reads, say); false then, with nothing written.
  bool TryFlush(std::chrono::milliseconds patience);

  void SetConsoleCopy(bool on);
  void SetRetentionDays(int64_t days);
  // A value below 1 is ignored.
  void SetMaxFileSize(int64_t bytes);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& directory() const { return directory_; }
  const std::string& stem() const { return stem_; }
  const std::string& extension() const { return extension_; }
  int64_t current_size() const;
  int64_t retention_days() const;
  int64_t max_file_size() const;

 private:
  platform::Failure AcceptLocked(std::string_view line);
  platform::Failure Rotate();
  void MoveAwayAndArchive();
  platform::Failure FlushLocked();
  platform::Failure Buffer(std::string_view line);
  void StartRetentionSweep();

  std::chrono::system_clock::time_point Now() const { return surroundings_.clock(); }

  int64_t retention_days_ = kDefaultRetentionDays;
  int64_t max_file_size_ = kDefaultMaxFileSize;
  int64_t current_size_ = 0;
  std::filesystem::path path_;
  std::filesystem::path directory_;
  std::string stem_;
  std::string extension_;
  const std::string archive_extension_ = ".zip";
  std::time_t start_time_ = 0;
  std::string start_date_;  // YYYY-MM-DD of start_time_, local
  bool console_copy_ = false;
  std::optional<platform::AppendFile> file_;
  std::string buffer_;  // at most kBufferSize bytes, in front of file_
  mutable std::timed_mutex mutex_;
  Surroundings surroundings_;
};

// Removes from `directory` the archives of `stem` (stem + rotation stamp + ".zip") and the
// files named stem + rotation stamp whose stamp, read as local time, lies more than
// `retention_days` calendar days before `now`. Failures are ignored.
void SweepExpiredArchives(const std::filesystem::path& directory, const std::string& stem,
                          const std::string& archive_extension, int64_t retention_days,
                          std::chrono::system_clock::time_point now);

// ".YYYY-MM-DD-hhmmss" of `t` in local time.
std::string RotationStamp(std::time_t t);

// Flushes a writer at a fixed interval on its own thread until destroyed.
class PeriodicFlush {
 public:
  explicit PeriodicFlush(LogFileWriter& writer,
                         std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~PeriodicFlush();
  PeriodicFlush(const PeriodicFlush&) = delete;
  PeriodicFlush& operator=(const PeriodicFlush&) = delete;

  // Acts as if the interval had passed now, and returns once that flush is done.
  void FlushNow();
  int64_t flushes() const;

 private:
  void Run();

  LogFileWriter& writer_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  bool stopping_ = false;
  int64_t requested_ = 0;  // flushes asked for by FlushNow
  int64_t done_ = 0;       // the last of them served
  int64_t flushes_ = 0;
  std::thread thread_;
};

// The log file's path: `directory`, the platform's separator and `file_name`, one
// separator where they meet; an absolute `file_name` still lies below `directory`, and an
// empty `directory` gives `file_name` as it is (relative to the working directory).
std::string JoinLogPath(std::string_view directory, std::string_view file_name);

// Makes the process-wide writer for directory joined with file name, creates the
// directory, starts flushing every 5 seconds and makes the writer the diagnostic log's
// output. Only the first call acts.
void AttachLogFile(const std::string& directory, const std::string& file_name);
// Settings of the attached writer; without one they do nothing.
void SetConsoleCopy(bool on);
void SetRetentionDays(int64_t days);
void SetMaxFileSize(int64_t bytes);

// Writes the lines still buffered for the attached log file, as the process stops; gives
// up after a short while when the writer stays busy (its line waits on a full pipe).
void FlushLogFileBriefly();

// Makes lines still buffered reach the log file when the process is interrupted or
// terminated (SIGINT, SIGTERM), by FlushLogFileBriefly; the process then ends as the
// signal would have ended it. For a process with nothing else to do at such a request;
// call first thing in main, before any thread starts.
void InstallTerminationFlush();

}  // namespace client_robot
