#pragma once
// One direction of a delayed TCP relay, as pure bookkeeping over a byte buffer: the bytes
// that arrived from one side, each read (a chunk) stamped with the time it arrived, and
// released to the other side once that time plus the one-way delay has come. Bytes leave
// in the order they came; a chunk due later never holds back one due earlier, and many
// chunks may be on the way at once, so the delay adds latency without limiting
// throughput. The sender's end (its FIN) travels behind its last byte and is due as late.
//
// The relay reads straight into Room(), then reports the read with Arrived(); it writes
// from Due() and reports what the socket took with Sent(). No I/O and no clock here: every
// call is given the time, so it is tested without sockets or waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace client_robot::delay_proxy {

using Clock = std::chrono::steady_clock;

class DelayLine {
 public:
  // `delay`: how long each chunk is held. `limit`: bytes held at most before Room() is
  // empty, which makes the relay stop reading that side (as a full network buffer would).
  DelayLine(Clock::duration delay, size_t limit);

  // Where the next read may put up to `want` bytes; empty after the end arrived, and
  // while the line is full unless `past_limit` (a side that has closed or failed is
  // drained whole: what it has left is bounded by its socket's buffer).
  std::span<char> Room(size_t want, bool past_limit = false);
  // `size` bytes were read into Room() at `now`: one chunk. Zero is no chunk.
  void Arrived(size_t size, Clock::time_point now);
  // The sender closed its side at `now`.
  void EndArrived(Clock::time_point now);

  // The bytes due at `now` and not yet sent, in order (empty when none is due).
  std::span<const char> Due(Clock::time_point now);
  // `size` bytes from the front of Due() were sent.
  void Sent(size_t size);
  // True once every byte was sent and the end is due: time to pass the close on.
  bool EndDue(Clock::time_point now) const;

  // When the next chunk (or the end) not yet released falls due.
  std::optional<Clock::time_point> NextDue() const;
  size_t Held() const { return static_cast<size_t>(received_ - sent_); }
  bool Full() const { return Held() >= limit_; }
  bool EndReceived() const { return end_.has_value(); }
  Clock::duration delay() const { return delay_; }

 private:
  struct Chunk {
    uint64_t end;  // stream offset just past its last byte
    Clock::time_point due;
  };
  // Releases the chunks due at `now`.
  void Release(Clock::time_point now);
  // Moves the held bytes to the front of the buffer when the sent part is the larger.
  void Compact();

  Clock::duration delay_;
  size_t limit_;
  std::vector<char> buffer_;  // holds the stream bytes [sent_, received_) from base_
  uint64_t base_ = 0;         // stream offset of buffer_[0]
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  uint64_t released_ = 0;     // stream offset up to which bytes are due
  std::deque<Chunk> chunks_;  // chunks not yet released, in arrival order
  std::optional<Clock::time_point> end_;
};

}  // namespace client_robot::delay_proxy
