#pragma once
// Inserts of records into table `alarm` with several in flight on one connection: each
// in a transaction of its own, its three commands in one write, the next ones sent before
// the replies of the earlier ones are read (mysql/pipeline.h). A failed or slow insert is
// written to the statement trace, timed from when it was sent to its outcome.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "alarm_store/alarm_statements.h"
#include "model/alarm.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::mysql {
class Pipeline;
}

namespace client_robot::alarm_store {

// How one insert ended.
struct PipelinedInsert {
  mysql::Result<void> result;  // the error when it was not committed
  // Not committed, but the row may be stored (mysql::RunOutcome::in_doubt).
  bool in_doubt = false;
};

class AlarmInsertPipeline {
 public:
  // Up to `depth` inserts in flight on a connection of `db`; `site` is named by the trace.
  AlarmInsertPipeline(mysql::Database& db, size_t depth,
                      std::source_location site = std::source_location::current());
  ~AlarmInsertPipeline();
  AlarmInsertPipeline(const AlarmInsertPipeline&) = delete;
  AlarmInsertPipeline& operator=(const AlarmInsertPipeline&) = delete;

  // Holds a connection on which a copy was inserted.
  bool Connected() const;
  size_t Queued() const { return count_; }

  // Queues the insert of `alarm`, whose key is left to the server (its Id is 0). It stays
  // in place and unchanged until its outcome is given back; the key the server assigned is
  // then stored into its Id (also for an insert in doubt whose execute was answered). There must be
  // room: Queued() below the depth.
  void Queue(Alarm& alarm);
  // Sends every insert queued and not yet sent.
  void Send();
  // The outcome of the oldest insert queued, waiting for it `timeout` at most (none: until
  // known); nothing when the time ran out first.
  std::optional<PipelinedInsert> Next(std::optional<std::chrono::nanoseconds> timeout);
  // True when the oldest insert's outcome is known from the replies already received, so
  // that Next gives it back without waiting.
  bool Ready();

 private:
  struct Slot {
    Alarm* alarm = nullptr;
    InsertValues values;
  };

  const std::string& sql_;
  std::unique_ptr<mysql::Pipeline> pipeline_;
  std::vector<Slot> slots_;  // a ring, in the order queued
  size_t head_ = 0;
  size_t count_ = 0;
  std::source_location site_;
};

}  // namespace client_robot::alarm_store
