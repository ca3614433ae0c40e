/*
 * Lines are checked against the live file's date and size under the writer's mutex, then wait in a
 * buffer until it would overflow, the file rotates or a flush is asked for. The first line opens
 * the file; a rotation closes it, renames it, packs it and opens the path again. A second class
 * drives flushes from its own thread. The functions at the end manage one process-wide writer,
 * whose settings take effect only after AttachLogFile and are changed under the log's lock, then
 * the writer's own.
 */
#include "log/log_file_writer.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "log/rotated_file_archive.h"
#include "platform/console.h"
#include "platform/local_time.h"
#include "platform/termination_signals.h"

namespace client_robot {
namespace {

namespace fs = std::filesystem;

// Retention periods beyond this many days keep every archive; the limit keeps the
// calendar arithmetic within range.
constexpr int64_t kLongestRetentionDays = 3'650'000;
// Rotated names tried for one rotation before it gives up and keeps the live file.
constexpr int kMaxNameAttempts = 1000;

// Local calendar date as fixed-width text, so that comparing two strings tells whether two
// instants fall on the same day.
std::string LocalDate(std::time_t t) {
  const std::tm fields = platform::ToLocalTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", fields.tm_year + 1900, fields.tm_mon + 1,
                     fields.tm_mday);
}

// Reads `digits.size()` decimal digits; false when any is not one.
bool ReadDigits(std::string_view digits, int& value) {
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// The instant of ".YYYY-MM-DD-hhmmss" read as local time, optionally followed by the
// "-N" that tells apart files begun within the same second. Empty when `text` is not
// exactly that.
std::optional<std::time_t> ParseRotationStamp(std::string_view text) {
  // Each 0 stands for any digit, and the other characters must match exactly. The length, 18, is
  // also where the optional counter starts. Keep this in step with RotationStamp, or the sweep
  // stops recognising archives.
  constexpr std::string_view kShape = ".0000-00-00-000000";
  if (text.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if ((kShape[i] == '0') != (text[i] >= '0' && text[i] <= '9')) return std::nullopt;
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  const std::string_view counter = text.substr(kShape.size());
  if (!counter.empty()) {
    int ignored = 0;
    // A dash and one to nine digits; nine digits at most keep the number within a 32-bit int.
    // "-12" passes, "-" alone does not.
    if (counter.size() < 2 || counter.size() > 10 || counter[0] != '-' ||
        !ReadDigits(counter.substr(1), ignored)) {
      return std::nullopt;
    }
  }
  int year, month, day, hour, minute, second;
  // The shape check has proved all these positions to be digits, so the results need no test. In
  // ".2024-03-05-090702" the year starts at offset 1, the month at 6, the day at 9 and the time at
  // 12.
  ReadDigits(text.substr(1, 4), year);
  ReadDigits(text.substr(6, 2), month);
  ReadDigits(text.substr(9, 2), day);
  ReadDigits(text.substr(12, 2), hour);
  ReadDigits(text.substr(14, 2), minute);
  ReadDigits(text.substr(16, 2), second);
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Digits alone do not make a date: 2023-02-29 or hour 24 ends here.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A negative value says that it is not known whether daylight saving time applies at this local
  // time.
  fields.tm_isdst = -1;
  return platform::FromLocalTime(fields);
}

// Nothing waits for the thread, so the task must own all the data it uses.
void RunDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace

std::string RotationStamp(std::time_t t) {
  const std::tm f = platform::ToLocalTime(t);
  return fmt::format(".{:04d}-{:02d}-{:02d}-{:02d}{:02d}{:02d}", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

void SweepExpiredArchives(const fs::path& directory, const std::string& stem,
                          const std::string& archive_extension, int64_t retention_days,
                          std::chrono::system_clock::time_point now) {
  // A period below 1 turns the sweep off. The upper limit also makes the narrowing to int below
  // lossless.
  if (retention_days < 1 || retention_days > kLongestRetentionDays) return;
  std::tm cutoff_fields = platform::ToLocalTime(std::chrono::system_clock::to_time_t(now));
  // Counts calendar days rather than spans of 24 hours. The day may drop to zero or below (the 5th
  // less 31 is -26), which FromLocalTime has to carry into earlier months.
  cutoff_fields.tm_mday -= static_cast<int>(retention_days);
  cutoff_fields.tm_isdst = -1;
  const std::optional<std::time_t> cutoff = platform::FromLocalTime(cutoff_fields);
  if (!cutoff) return;

  std::error_code error;
  fs::directory_iterator entries(directory.empty() ? fs::path(".") : directory, error);
  if (error) return;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return;
    std::error_code status_error;
    // An entry whose type cannot be determined is left alone, like a directory.
    if (entries->is_directory(status_error) || status_error) continue;
    const std::string name = entries->path().filename().string();
    // Strips the name down to its stamp: with stem "app", "app.2024-03-05-090702.zip" leaves
    // ".2024-03-05-090702". Whatever does not then parse as a stamp is kept, including the live
    // file "app.log".
    std::string_view rest = name;
    if (rest.starts_with(stem)) rest.remove_prefix(stem.size());
    if (rest.ends_with(archive_extension)) rest.remove_suffix(archive_extension.size());
    const std::optional<std::time_t> stamp = ParseRotationStamp(rest);
    if (stamp && *stamp < *cutoff) {
      std::error_code ignored;
      fs::remove(entries->path(), ignored);
    }
  }
}

LogFileWriter::LogFileWriter(fs::path path, Surroundings surroundings)
    : path_(std::move(path)),
      directory_(path_.parent_path()),
      surroundings_(std::move(surroundings)) {
  const std::string name = path_.filename().string();
  // Splits at the last dot: "app.log" gives "app" and ".log". A name without a dot gets ".log" for
  // its rotated files only; the live path stays as given.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    stem_ = name;
    extension_ = ".log";
  } else {
    stem_ = name.substr(0, dot);
    extension_ = name.substr(dot);
  }
  if (!surroundings_.clock) surroundings_.clock = [] { return std::chrono::system_clock::now(); };
  if (!surroundings_.standard_error) {
    surroundings_.standard_error = [](std::string_view text) { platform::WriteStderr(text); };
  }
  if (!surroundings_.standard_output) {
    surroundings_.standard_output = [](std::string_view text) { platform::WriteStdout(text); };
  }
  if (!surroundings_.run_in_background) surroundings_.run_in_background = RunDetached;
}

// Runs while all members still exist. PeriodicFlush keeps a reference to its writer, so it has to
// be destroyed first.
LogFileWriter::~LogFileWriter() { Flush(); }

void LogFileWriter::WriteLine(std::string_view line) { Accept(line); }

platform::Failure LogFileWriter::Accept(std::string_view line) {
  std::unique_lock lock(mutex_);
  const platform::Failure failure = AcceptLocked(line);
  const bool copy = console_copy_;
  // The copy may wait on standard error for as long as nobody reads it; the line is
  // buffered by then, so a flush (at a stop request) does not have to wait for it.
  lock.unlock();
  if (copy) surroundings_.standard_error(line);
  return failure;
}

// Call with mutex_ held. The checks run in order: open the file, change of date, size limit.
// Whenever a rotation leaves no open file, the line goes to standard error instead of the buffer.
platform::Failure LogFileWriter::AcceptLocked(std::string_view line) {
  if (!file_) {
    if (platform::Failure failure = Rotate()) {
      surroundings_.standard_error(line);
      return failure;
    }
  }
  // Also catches a file left from an earlier day: Rotate takes start_date_ from its modification
  // time, so the first line opens it and then at once rotates it away.
  if (LocalDate(std::chrono::system_clock::to_time_t(Now())) != start_date_) {
    StartRetentionSweep();
    if (platform::Failure failure = Rotate()) {
      // The file is gone for now; the line still reaches someone.
      surroundings_.standard_error(line);
      return failure;
    }
  }
  // Rotates before the line that would reach the limit. With a limit of 100 and 60 bytes used, a
  // 40-byte line goes into the new file and a 39-byte line still fits.
  if (current_size_ + static_cast<int64_t>(line.size()) >= max_file_size_) {
    if (platform::Failure failure = Rotate()) {
      surroundings_.standard_error(line);
      return failure;
    }
  }
  return Buffer(line);
}

platform::Failure LogFileWriter::Buffer(std::string_view line) {
  platform::Failure failure;
  // Earlier lines go out first, which keeps the order in the file. With 4000 bytes buffered, a
  // 200-byte line forces a flush. A failure here concerns those earlier lines; the new one is
  // still taken, and the failure is returned at the end.
  if (buffer_.size() + line.size() > kBufferSize) failure = FlushLocked();
  // Too long to buffer, so written directly. Anything buffered was flushed just above, because any
  // byte plus this line exceeds kBufferSize.
  if (line.size() >= kBufferSize) {
    if (!file_) return std::string("log file is not open");
    if (platform::Failure direct = file_->Write(line)) return direct;
  } else {
    buffer_.append(line);
  }
  // Counts buffered bytes too, so the size check sees what the file will hold and not just what
  // has been written.
  current_size_ += static_cast<int64_t>(line.size());
  return failure;
}

platform::Failure LogFileWriter::FlushLocked() {
  if (!file_ || buffer_.empty()) return std::nullopt;
  platform::Failure failure = file_->Write(buffer_);
  // Emptied even after a failed write, so the same bytes are not sent again and the buffer stays
  // within its bound.
  buffer_.clear();
  return failure;
}

void LogFileWriter::Flush() {
  std::lock_guard lock(mutex_);
  FlushLocked();
}

bool LogFileWriter::TryFlush(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(patience)) return false;
  FlushLocked();
  return true;
}

// Serves as the first open as well, when there is no file to move away. A returned failure means
// that file_ is empty; the next line then tries again.
platform::Failure LogFileWriter::Rotate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(Now());
  if (file_) {
    MoveAwayAndArchive();
    current_size_ = 0;
  }

  // A file is still found here at the first open or when the move did not happen. Appending then
  // goes on from its real size, and its modification time becomes the start time that names the
  // next archive.
  if (const std::optional<platform::FileStatus> status = platform::StatFile(path_)) {
    current_size_ = status->size;
    start_time_ = status->modified;
  } else {
    start_time_ = now;
  }
  start_date_ = LocalDate(start_time_);

  std::string failure;
  file_ = platform::AppendFile::Open(path_, &failure);
  if (!file_) return failure;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  return std::nullopt;
}

void LogFileWriter::MoveAwayAndArchive() {
  if (!file_) return;
  // The order matters: the buffer belongs to the old file, so it is written and synced before the
  // close, and the file is closed before the rename, which some platforms refuse for an open file.
  FlushLocked();
  file_->Sync();
  file_.reset();

  const std::string base = stem_ + RotationStamp(start_time_);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // Files begun within the same second get "-1", "-2", ... after the stamp.
    const std::string name = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    const fs::path rotated = directory_ / (name + extension_);
    const fs::path archive = directory_ / (name + archive_extension_);
    // Only a name that is there is taken. One that cannot even be looked up (too long
    // for the file system, say) is not: the move goes ahead, and writing the archive
    // then fails and is reported.
    std::error_code error;
    // The archive name is tested apart from the rotated one, because after a successful rotation
    // only the archive remains and the rename alone would not notice the clash.
    if (fs::exists(archive, error)) continue;

    std::string move_failure;
    switch (platform::MoveWithoutReplacing(path_, rotated, &move_failure)) {
      // Continues the loop with the next counter, not just the switch.
      case platform::MoveOutcome::kTargetExists: continue;
      case platform::MoveOutcome::kFailed:
        return;  // the live file keeps its content and is opened again
      case platform::MoveOutcome::kMoved:
        // The plain file is deleted only once its archive is written; after a failure it stays
        // under its rotated name, so its lines are not lost.
        if (platform::Failure archive_failure = ArchiveFile(rotated, archive)) {
          surroundings_.standard_output(*archive_failure + "\n");
        } else {
          fs::remove(rotated, error);
        }
        return;
    }
  }
}

void LogFileWriter::StartRetentionSweep() {
  // Copies everything the sweep needs, so the task neither takes the writer's lock nor depends on
  // the writer still existing.
  surroundings_.run_in_background(
      [directory = directory_, stem = stem_, archive_extension = archive_extension_,
       retention = retention_days_,
       now = Now()] { SweepExpiredArchives(directory, stem, archive_extension, retention, now); });
}

void LogFileWriter::SetConsoleCopy(bool on) {
  std::lock_guard lock(mutex_);
  console_copy_ = on;
}

void LogFileWriter::SetRetentionDays(int64_t days) {
  std::lock_guard lock(mutex_);
  retention_days_ = days;
}

void LogFileWriter::SetMaxFileSize(int64_t bytes) {
  if (bytes < 1) return;
  std::lock_guard lock(mutex_);
  max_file_size_ = bytes;
}

int64_t LogFileWriter::current_size() const {
  std::lock_guard lock(mutex_);
  return current_size_;
}

int64_t LogFileWriter::retention_days() const {
  std::lock_guard lock(mutex_);
  return retention_days_;
}

int64_t LogFileWriter::max_file_size() const {
  std::lock_guard lock(mutex_);
  return max_file_size_;
}

// The thread starts in the initializer list and uses the other members at once. That works because
// thread_ is declared last and so is initialized last; keep it there.
PeriodicFlush::PeriodicFlush(LogFileWriter& writer, std::chrono::milliseconds interval)
    : writer_(writer), interval_(interval), thread_([this] { Run(); }) {}

PeriodicFlush::~PeriodicFlush() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that Run cannot miss it between testing its condition and going to
    // sleep. Both conditions are then notified: one ends Run, the other releases callers waiting
    // in FlushNow.
    stopping_ = true;
  }
  wake_.notify_all();
  flushed_.notify_all();
  thread_.join();
}

void PeriodicFlush::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Returns early for a stop or an unserved request, otherwise after the interval; both a
    // request and a timeout lead to a flush.
    wake_.wait_for(lock, interval_, [this] { return stopping_ || requested_ > done_; });
    if (stopping_) return;
    // Noted before the flush, since only requests made by now are sure to be covered. If request 4
    // arrives while 3 is being served, done_ becomes 3 and the next wait returns at once.
    const int64_t serving = requested_;
    // Released during the flush, so a slow disk does not block FlushNow from registering a request
    // or flushes from reading the count.
    lock.unlock();
    writer_.Flush();
    lock.lock();
    done_ = serving;
    ++flushes_;
    flushed_.notify_all();
  }
}

void PeriodicFlush::FlushNow() {
  std::unique_lock lock(mutex_);
  // Each caller waits for its own number, so a flush already under way does not satisfy it. A stop
  // also ends the wait, in which case the flush may not have happened.
  const int64_t mine = ++requested_;
  wake_.notify_all();
  flushed_.wait(lock, [&] { return done_ >= mine || stopping_; });
}

int64_t PeriodicFlush::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

namespace {

// The process-wide writer and its flush task; made once, never closed.
std::atomic<LogFileWriter*> attached_writer{nullptr};
PeriodicFlush* attached_flush = nullptr;

// How long a stop request waits for a busy writer.
constexpr std::chrono::milliseconds kStopFlushPatience{300};

void FlushAttachedWriter() {
  if (LogFileWriter* writer = attached_writer.load()) writer->Flush();
}

template <class Change>
void ChangeAttachedWriter(Change change) {
  LogFileWriter* writer = attached_writer.load();
  if (writer == nullptr) return;
  // Takes the log's lock before the setter takes the writer's, the same order as when a line is
  // written, so the two paths cannot deadlock. The change must not log.
  Log().WithLock([&] { change(*writer); });
}

}  // namespace

std::string JoinLogPath(std::string_view directory, std::string_view file_name) {
  if (directory.empty()) return std::string(file_name);
  const auto is_separator = [](char c) {
    return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
  };
  // One separator where the two meet: an absolute file name stays below the directory.
  const bool directory_ends = is_separator(directory.back());
  const bool name_starts = !file_name.empty() && is_separator(file_name.front());
  std::string path(directory);
  // Only one of the two separators is kept: "logs/" and "/app.log" give "logs/app.log". If neither
  // has one, it is added; if just one has it, the parts are simply joined.
  if (directory_ends && name_starts) {
    file_name.remove_prefix(1);
  } else if (!directory_ends && !name_starts) {
    path += static_cast<char>(fs::path::preferred_separator);
  }
  path += file_name;
  return path;
}

void AttachLogFile(const std::string& directory, const std::string& file_name) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The log exists before the exit flush is registered, so it outlives it.
    DiagnosticLog& log = Log();
    const fs::path path = JoinLogPath(directory, file_name);
    platform::CreateDirectories(path.parent_path());  // a failure shows at the first open
    // Never deleted: the log and the flush thread keep using the writer until the process ends.
    auto* writer = new LogFileWriter(path);
    attached_flush = new PeriodicFlush(*writer);
    attached_writer.store(writer);
    // Exit handlers and static destructors run in reverse order of registration, so this flush
    // comes before the log is destroyed.
    std::atexit(FlushAttachedWriter);
    // Comes last, so that lines reach the writer only once its directory, periodic flush and exit
    // flush are set up.
    log.AttachOutput(writer);
  });
}

void SetConsoleCopy(bool on) {
  ChangeAttachedWriter([on](LogFileWriter& writer) { writer.SetConsoleCopy(on); });
}

void SetRetentionDays(int64_t days) {
  ChangeAttachedWriter([days](LogFileWriter& writer) { writer.SetRetentionDays(days); });
}

void SetMaxFileSize(int64_t bytes) {
  ChangeAttachedWriter([bytes](LogFileWriter& writer) { writer.SetMaxFileSize(bytes); });
}

void FlushLogFileBriefly() {
  // Bounded, unlike the flush at exit: if the mutex is not free within 300 ms, the buffered lines
  // are given up so that stopping is not held up.
  if (LogFileWriter* writer = attached_writer.load()) writer->TryFlush(kStopFlushPatience);
}

void InstallTerminationFlush() {
  platform::OnTerminationRequest([](std::string_view) { FlushLogFileBriefly(); });
}

}  // namespace client_robot
