// client_robot: keeps the alarm table fed with numbered copies of stored alarms. The
// lifecycle: start-up, the database opened, the replay (src/replay/) run, the exit status.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "log/diagnostic_log.h"
#include "log/log_file_writer.h"
#include "metrics/metrics_options.h"
#include "metrics/run_monitor.h"
#include "mysql/connection_settings.h"
#include "mysql/database.h"
#include "mysql/sql_trace.h"
#include "platform/console.h"
#include "platform/termination_signals.h"
#include "replay/replay.h"
#include "startup/connection_environment.h"
#include "startup/startup.h"

namespace client_robot {
namespace {

// Read once at start, before DataMock runs.
mysql::ConnectionSettings connection_settings;
// What is shown of the run; none for the plain replay, which shows nothing.
std::unique_ptr<metrics::RunMonitor> run_monitor;
// The monitor whose summary a termination request writes: set while it runs a run that
// asked for one.
std::atomic<metrics::RunMonitor*> summary_on_termination{nullptr};

// Starts what the options ask to be shown. Returns false when it cannot (the reason
// written to standard error).
bool StartRunMonitor() {
  const replay::ReplayOptions& replay_options = ProcessReplayOptions();
  const metrics::VisibilityOptions& visibility = ProcessVisibilityOptions();
  if (!replay_options.Controlled() && !visibility.Any()) return true;
  metrics::RunMonitor::Settings settings{.visibility = visibility,
                                         .elements = {},
                                         .paced = replay_options.rate.has_value(),
                                         .workers = replay_options.workers,
                                         .version = CLIENT_ROBOT_VERSION};
  for (const replay::Element& element : replay_options.ElementsOrDefault()) {
    settings.elements.push_back(element.type + "/" + element.id);
  }
  auto monitor = metrics::RunMonitor::Start(std::move(settings));
  if (!monitor) {
    platform::WriteStderr("client_robot: " + monitor.error() + "\n");
    return false;
  }
  run_monitor = std::move(*monitor);
  if (visibility.metrics) {
    LogInfoF("metrics served at http://%s/metrics",
             metrics::FormatMetricsAddress(*visibility.metrics));
  }
  // A run stopped by a signal gets its summary when it was bounded or asked to be shown;
  // the replay options alone keep such a run silent, as before.
  if (visibility.Any() || replay_options.Bounded()) summary_on_termination = run_monitor.get();
  return true;
}

// For a termination request: the replay stops, then the summary is written.
void StopForTermination() {
  replay::StopForTermination();
  if (metrics::RunMonitor* monitor = summary_on_termination.load()) monitor->Finish();
}

}  // namespace

// Opens the database and runs the replay. Returns how the replay ended; a failed open
// ends the process with status 2.
replay::ReplayEnd DataMock() {
  auto database = mysql::Database::Open(connection_settings.Description());
  if (!database) {
    LogErrorF("open mysql %s error, %s", connection_settings.MaskedDescription(),
              database.error().text());
    platform::WriteStderr(database.error().text() + "\n");
    std::exit(2);
  }
  return replay::Replay(**database, ProcessReplayOptions(), connection_settings.MaskedDescription(),
                        run_monitor.get());
}

}  // namespace client_robot

int main(int argc, char** argv) {
  // Before anything opens a file or socket: a closed standard stream would otherwise
  // lend its number to one, and the trace or the log would be written into it.
  if (!client_robot::platform::OpenMissingStandardStreams()) {
    client_robot::platform::WriteStderr("client_robot: cannot open the null device\n");
    return 2;
  }
  client_robot::platform::PrepareStandardStreams();
  // Before any other thread exists: lines still buffered for the log file are written
  // when the process is asked to stop.
  client_robot::InstallTerminationFlush(client_robot::StopForTermination);
  client_robot::platform::IgnoreBrokenPipes();
  if (auto code = client_robot::RunStartup(argc, argv)) return *code;
  // The statement trace is ready before any database use.
  client_robot::mysql::Tracer();
  auto settings = client_robot::ReadConnectionEnvironment();
  if (!settings) {
    client_robot::platform::WriteStderr("client_robot: " + settings.error() + "\n");
    return 2;
  }
  client_robot::connection_settings = std::move(*settings);
  if (!client_robot::StartRunMonitor()) return 2;
  switch (client_robot::DataMock()) {
    case client_robot::replay::ReplayEnd::kAllInserted: return 0;
    case client_robot::replay::ReplayEnd::kSomeCopiesFailed:
      return client_robot::replay::kSomeCopiesFailedStatus;
    case client_robot::replay::ReplayEnd::kReadFailed: break;
  }
  // A start-up read failed: nothing more is done.
  return 1;
}
