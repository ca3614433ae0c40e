#include "alarm_store/alarm_insert_pipeline.h"

#include "mysql/pipeline.h"
#include "mysql/sql_trace.h"

namespace client_robot::alarm_store {

AlarmInsertPipeline::AlarmInsertPipeline(mysql::Database& db, size_t depth,
                                         std::source_location site)
    : sql_(InsertSql(db.KeyReturningInserts(), false)),
      pipeline_(db.StartPipeline(sql_, depth)),
      slots_(depth),
      site_(site) {}

AlarmInsertPipeline::~AlarmInsertPipeline() = default;

bool AlarmInsertPipeline::Connected() const { return pipeline_->Served(); }

void AlarmInsertPipeline::Queue(Alarm& alarm) {
  // With 4 slots, head_ 3 and count_ 2, this is slot (3 + 2) % 4 = 1. At a full ring it would be
  // the oldest slot, still awaiting its outcome.
  Slot& slot = slots_[(head_ + count_++) % slots_.size()];
  slot.alarm = &alarm;
  slot.values = BindInsertValues(alarm, false);
  pipeline_->Queue(slot.values.Span());
}

void AlarmInsertPipeline::Send() { pipeline_->Send(); }

bool AlarmInsertPipeline::Ready() { return pipeline_->Ready(); }

std::optional<PipelinedInsert> AlarmInsertPipeline::Next(
    std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<mysql::RunOutcome> run = pipeline_->Next(timeout);
  if (!run) return std::nullopt;
  Slot& slot = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  // A row in doubt keeps the key its execute was given too: the row, if stored, has it.
  if ((run->committed || run->in_doubt) && run->key > 0 && slot.alarm->Id == 0) {
    slot.alarm->Id = run->key;
  }
  // An insert for which no connection could be had is no statement to report.
  if (run->sent != mysql::MonoTime{}) {
    mysql::Tracer().TraceStatement(
        run->sent, [&] { return Traced(sql_, slot.values.Span(), run->rows); },
        run->error ? &*run->error : nullptr, site_);
  }
  PipelinedInsert outcome{.result = {}, .in_doubt = run->in_doubt};
  if (run->error) outcome.result = std::unexpected(std::move(*run->error));
  return outcome;
}

}  // namespace client_robot::alarm_store
