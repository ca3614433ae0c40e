/*
 * Keeps the bytes of one direction in a single vector and describes them by stream offsets that
 * never go back: base_ <= sent_ <= released_ <= received_. Arrived() advances received_, Due()
 * advances released_ past the chunks whose time has come, and Sent() advances sent_. Spans from
 * Room() and Due() point into the vector, so a later Room() may invalidate them.
 */
#include "delay_line.h"

#include <algorithm>

namespace client_robot::delay_proxy {

DelayLine::DelayLine(Clock::duration delay, size_t limit) : delay_(delay), limit_(limit) {}

std::span<char> DelayLine::Room(size_t want, bool past_limit) {
  if ((Full() && !past_limit) || end_) return {};
  Compact();
  const size_t used = static_cast<size_t>(received_ - base_);
  if (buffer_.size() < used + want) buffer_.resize(used + want);
  return {buffer_.data() + used, want};
}

void DelayLine::Arrived(size_t size, Clock::time_point now) {
  if (size == 0) return;
  received_ += size;
  chunks_.push_back({received_, now + delay_});
}

void DelayLine::EndArrived(Clock::time_point now) {
  if (!end_) end_ = now + delay_;
}

void DelayLine::Release(Clock::time_point now) {
  while (!chunks_.empty() && chunks_.front().due <= now) {
    released_ = chunks_.front().end;
    chunks_.pop_front();
  }
}

std::span<const char> DelayLine::Due(Clock::time_point now) {
  Release(now);
  return {buffer_.data() + (sent_ - base_), static_cast<size_t>(released_ - sent_)};
}

void DelayLine::Sent(size_t size) {
  sent_ += std::min<uint64_t>(size, released_ - sent_);
  if (sent_ == received_) {
    // Nothing held: the next read starts at the front again.
    base_ = sent_;
  }
}

bool DelayLine::EndDue(Clock::time_point now) const {
  return end_ && *end_ <= now && sent_ == received_;
}

// Released bytes that are still unsent give no time here: they wait for the socket, not for the
// clock.
std::optional<Clock::time_point> DelayLine::NextDue() const {
  if (!chunks_.empty()) return chunks_.front().due;
  if (end_ && sent_ == received_) return end_;
  return std::nullopt;
}

void DelayLine::Compact() {
  const size_t dead = static_cast<size_t>(sent_ - base_);
  const size_t live = static_cast<size_t>(received_ - sent_);
  // Copies only when at least as many bytes were sent as are held, so the ranges cannot overlap:
  // 100 sent and 40 held moves 40, while 40 sent and 100 held waits.
  if (dead == 0 || dead < live) return;
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(dead),
            buffer_.begin() + static_cast<std::ptrdiff_t>(dead + live), buffer_.begin());
  base_ = sent_;
}

}  // namespace client_robot::delay_proxy
