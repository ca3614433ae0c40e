#pragma once
// One worker's connection with copies in flight (-pipeline): copies are queued, sent
// together, and their outcomes told in the order they were queued. The workers see only
// this, so that their loop is checked without a database.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "metrics/copy_outcome.h"
#include "model/alarm.h"

namespace client_robot::replay {

class CopyPipe {
 public:
  virtual ~CopyPipe() = default;

  // Holds a connection on which a copy was inserted; false before the first copy, after
  // a break (the next send dials first) and until a copy on a new connection is inserted.
  virtual bool Connected() const = 0;
  // Queues `copy` (its key left to the server), which stays in place and unchanged until
  // its outcome is told.
  virtual void Queue(Alarm& copy) = 0;
  // Sends every copy queued and not yet sent.
  virtual void Send() = 0;
  // The outcome of the oldest copy queued, waiting for it `timeout` at most (none: until
  // it is known); nothing when the time ran out first.
  virtual std::optional<metrics::CopyOutcome> Next(
      std::optional<std::chrono::nanoseconds> timeout) = 0;
  // True when the oldest copy's outcome is known from what has already arrived, so that
  // Next tells it without waiting.
  virtual bool Ready() = 0;
};

// Makes the pipe of one worker, on the worker's thread.
using CopyPipeMaker = std::function<std::unique_ptr<CopyPipe>()>;

}  // namespace client_robot::replay
