// client_robot: keeps the alarm table fed with numbered copies of stored alarms. The
// lifecycle: start-up, the database opened, the replay (src/replay/) run, the exit status.
#include <cstdlib>
#include <string>

#include "database/connection_settings.h"
#include "database/database.h"
#include "database/sql_trace.h"
#include "platform/console.h"
#include "platform/termination_signals.h"
#include "replay/replay.h"
#include "startup/connection_environment.h"
#include "startup/diagnostic_log.h"
#include "startup/log_file_writer.h"
#include "startup/startup.h"

namespace client_robot {
namespace {

// Read once at start, before DataMock runs.
db::ConnectionSettings connection_settings;

}  // namespace

// Opens the database and runs the replay. Returns how the replay ended; a failed open
// ends the process with status 2.
replay::ReplayEnd DataMock() {
  auto database = db::Database::Open(connection_settings.Description());
  if (!database) {
    LogErrorF("open mysql %s error, %s", connection_settings.MaskedDescription(),
              database.error().text());
    platform::WriteStderr(database.error().text() + "\n");
    std::exit(2);
  }
  return replay::Replay(**database, ProcessReplayOptions(),
                        connection_settings.MaskedDescription());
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
  client_robot::InstallTerminationFlush(client_robot::replay::StopForTermination);
  client_robot::platform::IgnoreBrokenPipes();
  if (auto code = client_robot::RunStartup(argc, argv)) return *code;
  // The statement trace is ready before any database use.
  client_robot::db::Tracer();
  auto settings = client_robot::ReadConnectionEnvironment();
  if (!settings) {
    client_robot::platform::WriteStderr("client_robot: " + settings.error() + "\n");
    return 2;
  }
  client_robot::connection_settings = std::move(*settings);
  switch (client_robot::DataMock()) {
    case client_robot::replay::ReplayEnd::kAllInserted: return 0;
    case client_robot::replay::ReplayEnd::kSomeCopiesFailed:
      return client_robot::replay::kSomeCopiesFailedStatus;
    case client_robot::replay::ReplayEnd::kReadFailed: break;
  }
  // A start-up read failed: nothing more is done.
  return 1;
}
