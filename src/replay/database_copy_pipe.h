#pragma once
// The pipe of one worker on the database: its copies inserted into table `alarm` with up
// to `depth` in flight on one connection (alarm_store::AlarmInsertPipeline), each outcome
// told as the plain replay tells an insert's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <vector>

#include "alarm_store/alarm_insert_pipeline.h"
#include "metrics/copy_outcome.h"
#include "mysql/database.h"
#include "mysql/error.h"
#include "replay/copy_pipe.h"

namespace client_robot::replay {

class DatabaseCopyPipe final : public CopyPipe {
 public:
  // Read when a copy is queued, and handed to `tell` with its outcome.
  using Epoch = std::function<uint64_t()>;
  // How an insert begun at an epoch ended, as the run counts it.
  using Tell = std::function<metrics::CopyOutcome(const mysql::Result<void>&, uint64_t)>;

  // `site` is the line the trace names for the inserts.
  DatabaseCopyPipe(mysql::Database& db, size_t depth, Epoch epoch, Tell tell,
                   std::source_location site);

  bool Connected() const override { return inserts_.Connected(); }
  void Queue(Alarm& copy) override;
  void Send() override { inserts_.Send(); }
  std::optional<metrics::CopyOutcome> Next(
      std::optional<std::chrono::nanoseconds> timeout) override;
  bool Ready() override { return inserts_.Ready(); }

 private:
  alarm_store::AlarmInsertPipeline inserts_;
  Epoch epoch_;
  Tell tell_;
  std::vector<uint64_t> epochs_;  // of the copies queued, a ring as the inserts' own
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace client_robot::replay
