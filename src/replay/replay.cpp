#include "replay/replay.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "alarm_store/alarm_insert.h"
#include "alarm_store/alarm_reads.h"
#include "alarm_store/column_width.h"
#include "alarm_store/element_comparison.h"
#include "alarm_store/element_numbers.h"
#include "alarm_store/id_step.h"
#include "alarm_store/recent_numbers.h"
#include "alarm_store/record_mapping.h"
#include "common/printable_text.h"
#include "log/diagnostic_log.h"
#include "platform/console.h"
#include "replay/batched_watch_source.h"
#include "replay/chosen_starts.h"
#include "replay/copy_maker.h"
#include "replay/database_copy_pipe.h"
#include "replay/element_claim.h"
#include "replay/element_name.h"
#include "replay/element_selection/element_selection.h"
#include "replay/outage_watch.h"
#include "replay/pipelined_workers.h"
#include "replay/replay_clock.h"
#include "replay/schedule.h"

namespace client_robot::replay {
namespace {

constexpr int64_t kLowestTemplateSeq = 0;
// After each pass over the templates in the plain replay (no replay option given). With
// any replay option copies start as fast as the connections allow, or as the rate
// schedules them.
constexpr std::chrono::nanoseconds kPassPause{10'000};

// Reads the templates and latest alarm of every element, in the order given; when a read
// fails, the reason as it is logged (the single-element replay's line). With elements named
// on the command line, a failed read is followed by a line naming its element; with them,
// or in a bounded run, an element without templates is named in a warning.
std::expected<std::vector<ElementStart>, std::string> ReadElements(
    mysql::Database& db, const ReplayOptions& options, std::string_view masked_description) {
  const bool named = !options.elements.empty();
  std::vector<ElementStart> starts;
  for (Element& element : options.ElementsOrDefault()) {
    const alarm_store::ElementFilter filter{.ne_type = element.type, .ne_id = element.id};
    auto templates = alarm_store::FindAlarms(db, filter, kLowestTemplateSeq, options.templates);
    if (!templates) {
      const std::string reason =
          fmt::sprintf("open mysql %s error, %s", masked_description, templates.error().text());
      LogErrorF("%s", reason);
      if (named) {
        LogErrorF("element %s: the template read failed; the run ends without copies",
                  ShownName(element));
      }
      return std::unexpected(reason);
    }
    auto latest = alarm_store::FindLatestAlarm(db, filter);
    if (!latest) {
      const std::string reason = fmt::sprintf("db error %s", latest.error().text());
      LogErrorF("%s", reason);
      if (named) {
        LogErrorF("element %s: the latest-alarm read failed%s; the run ends without copies",
                  ShownName(element),
                  latest.error().kind() == mysql::ErrorKind::kRecordNotFound
                      ? " (the table holds no alarm of this element)"
                      : "");
      }
      return std::unexpected(reason);
    }
    if (templates->empty() && (named || options.Bounded())) {
      LogWarnF("element %s: no template (no alarm with alarm_seq %d or more); it gets no copies",
               ShownName(element), kLowestTemplateSeq);
    }
    starts.push_back(ElementStart{std::move(element), std::move(*templates), latest->AlarmSeq});
  }
  return starts;
}

// How a failed insert ended, as the run's figures count it.
metrics::CopyOutcome OutcomeOf(const mysql::Error& error) {
  switch (error.kind()) {
    case mysql::ErrorKind::kServer: {
      const std::optional<mysql::ServerError>& server = error.server();
      return metrics::CopyOutcome::ServerError(server.has_value() ? server->number : 0);
    }
    case mysql::ErrorKind::kDialFailed: return metrics::CopyOutcome::DialFailed();
    default: return metrics::CopyOutcome::ConnectionLost();
  }
}

void SayOutage(OutageWatch::Turn turn, const std::string& line) {
  if (turn == OutageWatch::Turn::kGone) {
    LogErrorF("%s", line);
  } else {
    LogInfoF("%s", line);
  }
}

// Names, once each, the templates whose event_time -fresh-times leaves as it is.
void WarnOfKeptEventTimes(const CopyMaker& copies, const CopyPlan& plan) {
  for (const KeptEventTime& kept : copies.KeptEventTimes()) {
    const std::string what = kept.null           ? std::string("is NULL")
                             : kept.text.empty() ? std::string("is empty")
                                                 : "\"" + PrintableText(kept.text) +
                                                       "\" is no date-time in a layout it knows";
    LogWarnF(
        "element %s: the event_time of template alarm_seq %d %s; -fresh-times leaves it as "
        "it is in its copies",
        ShownName(plan.element(kept.element).element), kept.alarm_seq, what);
  }
}

// Waits, interruptibly, until an unbounded run that has nothing to copy is stopped.
void IdleUntilStopped(Schedule& schedule, ReplayClock& clock) {
  while (!schedule.Stopped()) clock.WaitUntil(clock.Now() + std::chrono::hours(1));
}

// Logged, and told by the document, when no element has a template.
constexpr std::string_view kNothingToCopyReason =
    "no element has a template: the run ends without copies";

// Which limit ended a run that was not stopped.
report::RunEnding EndingOf(const ReplayOptions& options, const Schedule& schedule,
                           bool nothing_to_copy, bool collided) {
  using Kind = report::RunEnding::Kind;
  if (nothing_to_copy) {
    return {.kind = Kind::kNothingToCopy, .error = std::string(kNothingToCopyReason)};
  }
  if (collided) return {.kind = Kind::kCollision};
  if (options.count && schedule.Attempted() >= *options.count) return {.kind = Kind::kCount};
  if (!options.stages.empty() &&
      (!options.duration || schedule.End() - schedule.Start() < *options.duration)) {
    return {.kind = Kind::kStages};
  }
  return {.kind = Kind::kDuration};
}

}  // namespace

ReplayEnd Replay(Run& run, mysql::Database& db, std::string_view masked_description,
                 mysql::Database* aside) {
  const ReplayOptions& options = run.options().replay;
  // Chosen at the start: the elements come from patterns, lists or a shard, and are read
  // and watched in batches.
  const bool chosen = aside != nullptr && options.ChosenAtStart();
  std::optional<ElementClaim> claim;
  std::optional<alarm_store::ElementComparison> comparison;
  std::vector<SelectedElement> selected;
  if (aside != nullptr) {
    // A comparison that cannot be read (no alarm table, the connection lost) leaves a run
    // of names unclaimed, as a server that refuses named locks does: the template read
    // that follows fails with its own message when the table is not there.
    if (auto read = alarm_store::ElementComparison::Read(*aside)) {
      comparison = std::move(*read);
    } else if (chosen) {
      LogErrorF("open mysql %s error, %s", masked_description, read.error().text());
      LogErrorF("the elements could not be chosen; the run ends without copies");
      run.FailedToStart(read.error().text());
      return ReplayEnd::kReadFailed;
    }
  }
  if (comparison) {
    auto selection = SelectElements(*aside, *comparison, run.TakeElements(), options.shard);
    if (!selection && selection.error().named_twice) {
      const SelectionRefused& refused = selection.error();
      const std::string twice = fmt::format("-element \"{}\" and -element \"{}\" name one element",
                                            ShownName(refused.first), ShownName(refused.second));
      platform::WriteStderr("client_robot: " + twice +
                            ": the database compares the two names as equal; name it once\n");
      run.FailedToStart(twice);
      return ReplayEnd::kElementNamedTwice;
    }
    if (!selection && chosen) {
      LogErrorF("open mysql %s error, %s", masked_description, selection.error().read_error);
      LogErrorF("the elements could not be chosen; the run ends without copies");
      run.FailedToStart(selection.error().read_error);
      return ReplayEnd::kReadFailed;
    }
    if (selection) {
      selected = std::move(*selection);
      auto claimed = ClaimElements(*aside, selected);
      if (!claimed) {
        const std::string taken = DescribeTaken(claimed.error());
        platform::WriteStderr("client_robot: " + taken + "\n");
        run.FailedToStart(taken);
        return ReplayEnd::kElementTaken;
      }
      claim = std::move(*claimed);
    }
  }
  if (aside != nullptr && !claim) claim.emplace();
  std::vector<ElementStart> starts;
  WatchSource watch;
  if (chosen) {
    if (!comparison) return ReplayEnd::kReadFailed;  // chosen runs have it, as read above
    // The watch reads the rows added after this id; taken before the latest numbers are.
    auto first_id = alarm_store::ReadHighestId(*aside);
    if (!first_id) {
      LogErrorF("db error %s", first_id.error().text());
      run.FailedToStart(first_id.error().text());
      return ReplayEnd::kReadFailed;
    }
    auto read = ReadChosenStarts(db, *comparison, std::move(selected), options.templates,
                                 masked_description);
    if (!read) {
      run.FailedToStart("the templates and latest numbers of the elements could not be read");
      return ReplayEnd::kReadFailed;
    }
    std::vector<std::string> names;
    names.reserve(read->starts.size());
    for (const ElementStart& start : read->starts) {
      names.push_back(start.element.type + "/" + start.element.id);
    }
    run.statistics().SetElements(std::move(names));
    if (run.statistics().RecordsRows()) {
      // The rows are recorded by the elements chosen, in the same order.
      std::vector<metrics::RowRecord::ElementKey> keys;
      keys.reserve(read->starts.size());
      for (const ElementStart& start : read->starts) {
        keys.push_back({.ne_type = start.element.type, .ne_id = start.element.id});
      }
      run.statistics().RecordRows(std::move(keys), static_cast<size_t>(options.workers));
    }
    watch = BatchedWatchSource(*aside, std::move(*comparison), std::move(read->forms), *first_id,
                               [&claim] { claim->KeepAlive(); });
    starts = std::move(read->starts);
  } else {
    auto read = ReadElements(db, options, masked_description);
    if (!read) {
      run.FailedToStart(read.error());
      return ReplayEnd::kReadFailed;
    }
    starts = std::move(*read);
    if (aside != nullptr) {
      std::vector<Element> elements;
      elements.reserve(starts.size());
      for (const ElementStart& start : starts) elements.push_back(start.element);
      watch.before_check = [&claim] { claim->KeepAlive(); };
      watch.read = [aside, elements](size_t e, int64_t above) {
        return alarm_store::ReadElementNumbers(
            *aside,
            alarm_store::ElementFilter{.ne_type = elements[e].type, .ne_id = elements[e].id},
            above);
      };
    }
  }
  std::optional<alarm_store::ColumnWidth> alarm_id_width;
  if (options.unique_alarm_ids) {
    const std::string& column =
        alarm_store::AlarmFields()[static_cast<size_t>(AlarmPlace::kAlarmId)].column_name;
    auto width = alarm_store::ReadColumnWidth(db, column);
    if (!width) {
      const std::string reason =
          fmt::format("reading the width of column {} for -unique-alarm-ids failed: {}", column,
                      width.error().text());
      LogErrorF("%s; the run ends without copies", reason);
      run.FailedToStart(reason);
      return ReplayEnd::kReadFailed;
    }
    alarm_id_width = *width;
  }
  if (run.statistics().RecordsRows()) {
    // Keys given in steps stay ranges in the record of rows.
    auto step = alarm_store::ReadIdStep(db);
    if (!step) {
      const std::string reason =
          fmt::format("reading auto_increment_increment for the record of rows failed: {}",
                      step.error().text());
      LogErrorF("%s; the run ends without copies", reason);
      run.FailedToStart(reason);
      return ReplayEnd::kReadFailed;
    }
    run.statistics().SetRowIdStep(*step);
  }

  const mysql::Preparation preparation =
      options.prepare_once ? mysql::Preparation::kKept : mysql::Preparation::kPerStatement;
  db.SetMaxIdleConnections(static_cast<size_t>(options.workers));
  metrics::RunStatistics& statistics = run.statistics();
  // The connection that read the templates was opened before the run's own.
  statistics.RecordConnectionOpened(db.ConnectionsOpened());
  db.SetConnectionOpenedObserver([&statistics] { statistics.RecordConnectionOpened(); });
  // A run that is shown also tells why its copies fail and when the database is gone.
  const bool told = run.options().Summarised();
  OutageWatch outage(SayOutage);
  ReplayClock& clock = run.clock();
  // How an insert begun at `epoch` ended, as the run's figures count it.
  const auto tell = [&](const mysql::Result<void>& inserted, uint64_t epoch) {
    if (inserted) {
      if (outage.Down()) outage.CopyInserted(clock.Now(), epoch);
      return metrics::CopyOutcome::Inserted();
    }
    const metrics::CopyOutcome outcome = OutcomeOf(inserted.error());
    if (told) {
      statistics.RecordFailureReason(outcome, inserted.error().text());
      // A login refused at a connection limit is no outage: the connections the run
      // already holds still serve, and each refusal would tell of one gone and back.
      const bool unreachable = outcome.kind == metrics::CopyOutcome::Kind::kDialFailed;
      outage.CopyFailed(clock.Now(), unreachable, inserted.error().text());
    }
    return outcome;
  };
  if (options.pipeline > 0) {
    // The trace names this line for the pipelined inserts.
    const std::source_location inserts_site = std::source_location::current();
    return ReplayElements(run, std::move(starts), CopyPipeMaker([&]() -> std::unique_ptr<CopyPipe> {
                            return std::make_unique<DatabaseCopyPipe>(
                                db, static_cast<size_t>(options.pipeline),
                                [&outage] { return outage.Epoch(); }, tell, inserts_site);
                          }),
                          watch, alarm_id_width);
  }
  return ReplayElements(
      run, std::move(starts),
      [&](Alarm& copy) {
        const uint64_t epoch = outage.Epoch();
        auto inserted = alarm_store::InsertAlarm(db, copy, preparation);
        return tell(inserted, epoch);
      },
      watch, alarm_id_width);
}

namespace {

// Runs the workers of a run over `plan` and `schedule`.
using WorkersRunner = std::function<void(const WorkerSettings&, CopyPlan&, Schedule&)>;

ReplayEnd ReplayWith(Run& run, std::vector<ElementStart> starts, const WorkersRunner& run_workers,
                     const WatchSource& watch_source,
                     std::optional<alarm_store::ColumnWidth> alarm_id_width);

}  // namespace

ReplayEnd ReplayElements(Run& run, std::vector<ElementStart> starts,
                         const InsertCopyTelling& insert, const WatchSource& watch_source,
                         std::optional<alarm_store::ColumnWidth> alarm_id_width) {
  return ReplayWith(
      run, std::move(starts),
      [&](const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule) {
        RunWorkers(settings, plan, schedule, run.clock(), insert, run.statistics());
      },
      watch_source, alarm_id_width);
}

ReplayEnd ReplayElements(Run& run, std::vector<ElementStart> starts, const CopyPipeMaker& pipes,
                         const WatchSource& watch_source,
                         std::optional<alarm_store::ColumnWidth> alarm_id_width) {
  return ReplayWith(
      run, std::move(starts),
      [&](const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule) {
        RunPipelinedWorkers(settings, plan, schedule, run.clock(), pipes, run.statistics());
      },
      watch_source, alarm_id_width);
}

namespace {

ReplayEnd ReplayWith(Run& run, std::vector<ElementStart> starts, const WorkersRunner& run_workers,
                     const WatchSource& watch_source,
                     std::optional<alarm_store::ColumnWidth> alarm_id_width) {
  const ReplayOptions& options = run.options().replay;
  std::vector<std::string> names;
  names.reserve(starts.size());
  for (const ElementStart& start : starts)
    names.push_back(start.element.type + "/" + start.element.id);
  // The plan, and with it the templates, is let go before the summary, which then reuses
  // their room: thousands of elements' templates are most of what a run holds, and the
  // summary of as many elements is large too. The maker of copies goes first.
  std::optional<CopyPlan> plan_kept(std::in_place, std::move(starts));
  CopyPlan& plan = *plan_kept;
  const CopyChanges changes{.fresh_times = options.fresh_times,
                            .unique_alarm_ids = options.unique_alarm_ids,
                            .alarm_id_width = alarm_id_width};
  std::optional<CopyMaker> copies_kept(std::in_place,
                                       changes.Any() ? CopyMaker(plan, changes) : CopyMaker());
  const CopyMaker& copies = *copies_kept;
  WarnOfKeptEventTimes(copies, plan);
  ReplayClock& clock = run.clock();
  metrics::RunStatistics& statistics = run.statistics();
  const ReplayClock::TimePoint start = clock.Now();
  Schedule schedule(ScheduleLimits{options.rate, options.count, options.duration, options.Shape()},
                    start);
  statistics.RecordCopyingStarted(start);
  bool collided = false;

  run.stop().Begin(schedule);
  if (plan.Empty()) {
    // Nothing to copy: a bounded run, which asked for copies, ends at once; the others
    // wait to be stopped.
    if (!options.Bounded()) IdleUntilStopped(schedule, clock);
  } else {
    const WorkerSettings settings{
        .workers = options.workers,
        .pass_pause = options.Controlled() ? std::chrono::nanoseconds(0) : kPassPause,
        .paced = options.Paced(),
        .back_off = run.options().StopsGently(),
        .pipeline = options.pipeline,
        .copies = copies};
    // Once every element was stopped, a worker waiting for its slot stops at once.
    std::optional<CollisionWatch> watch;
    if (watch_source.Watches()) {
      watch.emplace(plan, std::move(names), watch_source, [&] {
        schedule.Stop();
        clock.Interrupt();
      });
      watch->Start();
    }
    run_workers(settings, plan, schedule);
    if (watch) {
      watch->Stop();
      collided = watch->Collided();
    }
  }
  const bool nothing_to_copy = plan.Empty();
  const report::RunEnding ending = EndingOf(options, schedule, nothing_to_copy, collided);
  // The last slot of the stages may come up to one slot's interval before their end: the
  // run lasts to the end, so that the last stage is covered whole.
  if (ending.kind == report::RunEnding::Kind::kStages && !schedule.Stopped()) {
    clock.WaitUntil(schedule.End());
  }
  // Stopped by a termination request: the request sums the run up and ends the process.
  if (run.stop().End()) return ReplayEnd::kStopped;

  copies_kept.reset();
  plan_kept.reset();
  if (nothing_to_copy) {
    LogErrorF("%s", kNothingToCopyReason);
  }
  run.WriteSummary(ending);
  const auto failed = static_cast<int64_t>(statistics.Snapshot(clock.Now()).Failed());
  LogInfoF("replay ended: %d copies attempted, %d failed, %d slots let go", schedule.Attempted(),
           failed, schedule.LetGo());
  if (nothing_to_copy) return ReplayEnd::kNothingToCopy;
  if (collided) return ReplayEnd::kCollision;
  if (run.ExpectationFailed()) return ReplayEnd::kExpectationFailed;
  // A condition on the failed copies says how many may fail.
  if (failed == 0 || run.ExpectationOnFailures()) return ReplayEnd::kAllInserted;
  return ReplayEnd::kSomeCopiesFailed;
}

}  // namespace

}  // namespace client_robot::replay
