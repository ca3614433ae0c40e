// client_robot: keeps the alarm table fed with numbered copies of one element's alarms.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/connection_settings.h"
#include "database/database.h"
#include "database/record_mapping.h"
#include "database/sql_trace.h"
#include "model/alarm.h"
#include "platform/console.h"
#include "platform/finest_sleep.h"
#include "platform/termination_signals.h"
#include "startup/connection_environment.h"
#include "startup/diagnostic_log.h"
#include "startup/log_file_writer.h"
#include "startup/startup.h"

namespace client_robot {
namespace {

// The element whose alarms are replayed, and the replay's fixed limits.
constexpr db::ElementFilter kElement{.ne_type = "SMF", .ne_id = "SZ_01"};
constexpr int64_t kLowestTemplateSeq = 0;
constexpr std::chrono::nanoseconds kPassPause{10'000};

// Read once at start, before DataMock runs.
db::ConnectionSettings connection_settings;

// The sequence number after `seq`; wraps at the top of the range instead of overflowing.
int64_t NextSeq(int64_t seq) { return static_cast<int64_t>(static_cast<uint64_t>(seq) + 1); }

}  // namespace

// Opens the database, reads the template alarms and the element's latest alarm, then
// inserts numbered copies of the templates without end. Returns only when one of the
// two reads fails; a failed open ends the process with status 2.
void DataMock() {
  auto database = db::Database::Open(connection_settings.Description());
  if (!database) {
    LogErrorF("open mysql %s error, %s", connection_settings.MaskedDescription(),
              database.error().text());
    platform::WriteStderr(database.error().text() + "\n");
    std::exit(2);
  }
  db::Database& db = **database;

  auto templates = db::FindAlarms(db, kElement, kLowestTemplateSeq);
  if (!templates) {
    LogErrorF("open mysql %s error, %s", connection_settings.MaskedDescription(),
              templates.error().text());
    return;
  }
  auto latest = db::FindLatestAlarm(db, kElement);
  if (!latest) {
    LogErrorF("db error %s", latest.error().text());
    return;
  }

  int64_t seq = NextSeq(latest->AlarmSeq);
  Alarm working;
  while (true) {
    // Every pass starts from an all-zero working record, reused for every copy of the
    // pass; its texts keep their storage, so steady replay does not allocate here.
    db::ZeroFields(working);
    for (const Alarm& alarm : *templates) {
      working = alarm;
      working.AlarmSeq = seq;
      working.Id = 0;
      // A failed insert is neither reported nor retried; its number stays used.
      (void)db::InsertAlarm(db, working);
      seq = NextSeq(seq);
    }
    platform::SleepFinest(kPassPause);
  }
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
  client_robot::InstallTerminationFlush();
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
  client_robot::DataMock();
  // A start-up read failed: nothing more is done.
  return 1;
}
