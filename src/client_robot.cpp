// client_robot: keeps the alarm table fed with numbered copies of stored alarms. The
// lifecycle: start-up, the run built from what it read, the database opened, the replay
// (src/replay/) run, the exit status; and what a termination request does meanwhile.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/diagnostic_log.h"
#include "log/log_file_writer.h"
#include "metrics/metrics_options.h"
#include "mysql/connection_settings.h"
#include "mysql/database.h"
#include "mysql/server_limits.h"
#include "mysql/sql_trace.h"
#include "platform/console.h"
#include "platform/termination_signals.h"
#include "removal/removal_mode.h"
#include "removal/removal_record.h"
#include "replay/replay.h"
#include "replay/run.h"
#include "replay/worker_connections.h"
#include "report/run_description.h"
#include "startup/combined_report.h"
#include "startup/connection_environment.h"
#include "startup/startup.h"

namespace client_robot {
namespace {

// A termination request waits this long for the copies in flight.
constexpr std::chrono::milliseconds kInFlightLimit{1000};

// What a termination request (SIGINT, SIGTERM; on Windows a console event) does, all of
// it here. On the request's own thread, in this order:
//   1. no copy of the run starts any more;
//   2. the copies in flight may end, kInFlightLimit at most;
//   3. the summary is written, when the run has one, and the document (-summary-json)
//      with the status the request ends the process with;
//   4. the lines still buffered for the log file are written, briefly;
//   5. the process ends as the request would have ended it (on POSIX, killed by the
//      signal): platform::OnTerminationRequest does that once Serve returns, or after its
//      own bound.
// Steps 1 to 3 leave the plain replay alone: it is ended where it stands. A request that
// comes before the run exists, or after it is gone, does steps 4 and 5 only. The main
// thread, once the run stopped, waits in AwaitProcessEnd for step 5.
class Termination {
 public:
  // On the request's thread: steps 1 to 4. `request` names it (SIGINT ...).
  void Serve(std::string_view request) {
    std::lock_guard lock(mutex_);
    serving_ = true;
    if (run_ != nullptr) {
      run_->StopCopying();
      run_->AwaitCopiesInFlight(kInFlightLimit);
      run_->WriteSummary(
          {.kind = report::RunEnding::Kind::kSignal, .request = std::string(request)});
      run_->WriteDocument(platform::ExitStatusOfRequest(request));
    }
    FlushLogFileBriefly();
  }

  // A request stops `run` from now on until Detach.
  void Attach(replay::Run& run) {
    std::lock_guard lock(mutex_);
    run_ = &run;
  }
  // The run is going away. Once a request was served, the process is about to end by it:
  // nothing more is done then.
  void Detach() {
    std::unique_lock lock(mutex_);
    if (serving_) WaitForEver(lock);
    run_ = nullptr;
  }
  // For the main thread after the run was stopped by a request.
  void AwaitProcessEnd() {
    std::unique_lock lock(mutex_);
    WaitForEver(lock);
  }

 private:
  void WaitForEver(std::unique_lock<std::mutex>& lock) {
    never_.wait(lock, [] { return false; });
  }

  std::mutex mutex_;
  std::condition_variable never_;
  replay::Run* run_ = nullptr;
  bool serving_ = false;
};

// Keeps a run attached to the termination while it exists.
class AttachedRun {
 public:
  AttachedRun(Termination& termination, replay::Run& run) : termination_(termination) {
    termination_.Attach(run);
  }
  ~AttachedRun() { termination_.Detach(); }
  AttachedRun(const AttachedRun&) = delete;
  AttachedRun& operator=(const AttachedRun&) = delete;

 private:
  Termination& termination_;
};

// A run on more than one connection first asks the server whether they fit; the reason
// (written to standard error) when they do not. Limits that cannot be read leave the run
// to go on: a refusal later is waited out by the workers.
std::optional<std::string> WorkersBeyondServerRoom(int workers, int kept_aside,
                                                   mysql::Database& db) {
  if (workers <= 1) return std::nullopt;
  const auto limits = mysql::ReadServerConnectionLimits(db);
  if (!limits) {
    LogInfoF("the server's connection limits could not be read: %s", limits.error().text());
    return std::nullopt;
  }
  auto beyond = replay::WorkersBeyondServerRoom(workers, *limits, kept_aside);
  if (beyond) platform::WriteStderr("client_robot: " + *beyond + "\n");
  return beyond;
}

// Opens a handle on the database; a failure is logged and written to standard error, and
// ends the start with status 2: the run is told why, as the log says it.
std::unique_ptr<mysql::Database> OpenDatabase(const mysql::ConnectionSettings& connection,
                                              replay::Run& run) {
  auto database = mysql::Database::Open(connection.Description());
  if (!database) {
    const std::string reason =
        "open mysql " + connection.MaskedDescription() + " error, " + database.error().text();
    LogErrorF("%s", reason);
    platform::WriteStderr(database.error().text() + "\n");
    run.FailedToStart(reason);
    return nullptr;
  }
  return std::move(*database);
}

// Opens the database and runs the replay of `run`. Returns the exit status; a run stopped
// by a termination request does not return.
int ReplayOn(replay::Run& run, const mysql::ConnectionSettings& connection,
             Termination& termination) {
  const auto database = OpenDatabase(connection, run);
  if (database == nullptr) return 2;
  // Any option beyond the settings file: the run claims its elements and watches their
  // numbers on a handle of its own. The plain replay sends its own statements alone.
  const bool claimed = run.options().StopsGently();
  if (auto beyond =
          WorkersBeyondServerRoom(run.options().replay.workers,
                                  claimed ? replay::kConnectionsBesideWorkers : 0, *database)) {
    run.FailedToStart(std::move(*beyond));
    return 2;
  }
  std::unique_ptr<mysql::Database> aside;
  if (claimed) {
    aside = OpenDatabase(connection, run);
    if (aside == nullptr) return 2;
  }
  switch (replay::Replay(run, *database, connection.MaskedDescription(), aside.get())) {
    case replay::ReplayEnd::kAllInserted: return 0;
    case replay::ReplayEnd::kSomeCopiesFailed: return replay::kSomeCopiesFailedStatus;
    case replay::ReplayEnd::kNothingToCopy: return replay::kNothingToCopyStatus;
    case replay::ReplayEnd::kCollision: return replay::kCollisionStatus;
    case replay::ReplayEnd::kExpectationFailed: return replay::kExpectationFailedStatus;
    case replay::ReplayEnd::kElementTaken: return 2;
    case replay::ReplayEnd::kElementNamedTwice: return 2;
    case replay::ReplayEnd::kStopped: termination.AwaitProcessEnd(); break;
    case replay::ReplayEnd::kReadFailed: break;
  }
  // A start-up read failed: nothing more is done.
  return 1;
}

// Builds the run, reads the connection settings and runs the replay. Returns the exit
// status; once the run exists every return leaves the document (-summary-json) with it.
int RunReplay(Startup startup, Termination& termination) {
  replay::Run run(replay::RunOptions{.replay = std::move(startup.replay),
                                     .visibility = std::move(startup.visibility),
                                     .report = std::move(startup.report)},
                  std::make_unique<replay::SteadyReplayClock>());
  if (auto usable = run.OpenDocument(CLIENT_ROBOT_VERSION); !usable) {
    platform::WriteStderr("client_robot: " + usable.error() + "\n");
    return 2;
  }
  // From here on every return of a start that fails leaves the document telling why.
  const auto failed_start = [&run](const std::string& reason) {
    platform::WriteStderr("client_robot: " + reason + "\n");
    run.FailedToStart(reason);
    run.WriteDocument(2);
    return 2;
  };
  auto connection = ReadConnectionEnvironment();
  if (!connection) return failed_start(connection.error());
  if (auto shown = run.StartMonitor(CLIENT_ROBOT_VERSION); !shown) {
    return failed_start(shown.error());
  }
  if (const auto& metrics = run.options().visibility.metrics) {
    LogInfoF("metrics served at http://%s/metrics", metrics::FormatMetricsAddress(*metrics));
  }
  const AttachedRun attached(termination, run);
  const int status = ReplayOn(run, *connection, termination);
  run.WriteDocument(status);
  return status;
}

// -remove-copies: the document's record is checked before anything connects. Returns the
// exit status.
int RemoveCopies(const std::string& document_path) {
  const auto record = removal::ReadRemovalRecord(document_path);
  if (!record) {
    platform::WriteStderr("client_robot: -remove-copies: " + record.error() + "\n");
    return 2;
  }
  const auto connection = ReadConnectionEnvironment();
  if (!connection) {
    platform::WriteStderr("client_robot: " + connection.error() + "\n");
    return 2;
  }
  return removal::RemoveRecordedCopies(*record, *connection);
}

}  // namespace
}  // namespace client_robot

int main(int argc, char** argv) {
  using namespace client_robot;
  // Before anything opens a file or socket: a closed standard stream would otherwise
  // lend its number to one, and the trace or the log would be written into it.
  if (!platform::OpenMissingStandardStreams()) {
    platform::WriteStderr("client_robot: cannot open the null device\n");
    return 2;
  }
  platform::PrepareStandardStreams();
  // Before any other thread exists, so that every thread leaves the requests to the one
  // that serves them. Shared with that thread, which may outlive main.
  const auto termination = std::make_shared<Termination>();
  platform::OnTerminationRequest(
      [termination](std::string_view request) { termination->Serve(request); });
  platform::IgnoreBrokenPipes();
  auto startup = RunStartup(argc, argv, CLIENT_ROBOT_VERSION);
  if (!startup) return startup.error();
  if (!startup->from.empty()) return ReportCombinedDocuments(startup->from, startup->report);
  // The statement trace is ready before any database use.
  mysql::Tracer();
  if (const std::optional<std::string>& document = startup->remove_copies; document.has_value()) {
    return RemoveCopies(*document);
  }
  return RunReplay(std::move(*startup), *termination);
}
