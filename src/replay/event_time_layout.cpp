#include "replay/event_time_layout.h"

#include "common/civil_calendar.h"

namespace client_robot::replay {
namespace {

bool IsTimeDigit(char c) { return c >= '0' && c <= '9'; }

// The `count` digits at `at` as a number, or -1 when one of them is not a digit.
int64_t Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int64_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!IsTimeDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int64_t DaysInMonth(int64_t year, int64_t month) {
  return calendar::DaysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
         calendar::DaysFromCivil(year, month, 1);
}

// Writes `value` as `count` digits at `at`.
void PutDigits(std::string& out, size_t at, int64_t value, size_t count) {
  for (size_t i = count; i > 0; --i) {
    out[at + i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Reads the zone suffix `text` into `layout` and `offset`; false when it is none of the
// recognized ones.
bool ReadZone(std::string_view text, EventTimeLayout& layout, std::optional<int32_t>& offset) {
  if (text.empty()) return true;
  if (text == "Z") {
    layout.zone = EventTimeLayout::Zone::kUtc;
    offset = 0;
    return true;
  }
  if (text[0] != '+' && text[0] != '-') return false;
  const int64_t hours = Digits(text, 1, 2);
  int64_t minutes = 0;
  if (text.size() == 3) {
    layout.zone = EventTimeLayout::Zone::kHours;
  } else if (text.size() == 5) {
    layout.zone = EventTimeLayout::Zone::kCompact;
    minutes = Digits(text, 3, 2);
  } else if (text.size() == 6 && text[3] == ':') {
    layout.zone = EventTimeLayout::Zone::kColon;
    minutes = Digits(text, 4, 2);
  } else {
    return false;
  }
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
  const int32_t seconds = static_cast<int32_t>(hours * 3600 + minutes * 60);
  offset = text[0] == '-' ? -seconds : seconds;
  return true;
}

size_t ZoneLength(EventTimeLayout::Zone zone) {
  switch (zone) {
    case EventTimeLayout::Zone::kNone: return 0;
    case EventTimeLayout::Zone::kUtc: return 1;
    case EventTimeLayout::Zone::kColon: return 6;
    case EventTimeLayout::Zone::kCompact: return 5;
    case EventTimeLayout::Zone::kHours: return 3;
  }
  return 0;
}

}  // namespace

size_t EventTimeLayout::Length() const {
  // "YYYY-MM-DD hh:mm:ss" is 19 characters.
  return 19 + (fraction_digits > 0 ? 1 + fraction_digits : 0) + ZoneLength(zone);
}

std::optional<EventTimeText> ReadEventTime(std::string_view text) {
  EventTimeText read;
  EventTimeLayout& layout = read.layout;
  if (text.size() < 19) return std::nullopt;
  layout.date_separator = text[4];
  layout.between = text[10];
  const bool separators_known = (layout.date_separator == '-' || layout.date_separator == '/' ||
                                 layout.date_separator == '.') &&
                                text[7] == layout.date_separator &&
                                (layout.between == ' ' || layout.between == 'T') &&
                                text[13] == ':' && text[16] == ':';
  if (!separators_known) return std::nullopt;
  const int64_t year = Digits(text, 0, 4);
  const int64_t month = Digits(text, 5, 2);
  const int64_t day = Digits(text, 8, 2);
  const int64_t hour = Digits(text, 11, 2);
  const int64_t minute = Digits(text, 14, 2);
  const int64_t second = Digits(text, 17, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    layout.fraction_separator = text[at++];
    while (at < text.size() && IsTimeDigit(text[at]) && layout.fraction_digits < 9) {
      nanos = nanos * 10 + (text[at++] - '0');
      ++layout.fraction_digits;
    }
    if (layout.fraction_digits == 0 || (at < text.size() && IsTimeDigit(text[at]))) {
      return std::nullopt;
    }
    for (int i = layout.fraction_digits; i < 9; ++i) nanos *= 10;
  }
  if (!ReadZone(text.substr(at), layout, read.offset_seconds)) return std::nullopt;
  read.fields = DateTime{.year = static_cast<int32_t>(year),
                         .month = static_cast<uint8_t>(month),
                         .day = static_cast<uint8_t>(day),
                         .hour = static_cast<uint8_t>(hour),
                         .minute = static_cast<uint8_t>(minute),
                         .second = static_cast<uint8_t>(second),
                         .nanosecond = static_cast<uint32_t>(nanos)};
  return read;
}

void WriteEventTime(const EventTimeLayout& layout, const DateTime& fields, int32_t offset_seconds,
                    std::string& out) {
  out.resize(layout.Length());
  PutDigits(out, 0, fields.year, 4);
  out[4] = layout.date_separator;
  PutDigits(out, 5, fields.month, 2);
  out[7] = layout.date_separator;
  PutDigits(out, 8, fields.day, 2);
  out[10] = layout.between;
  PutDigits(out, 11, fields.hour, 2);
  out[13] = ':';
  PutDigits(out, 14, fields.minute, 2);
  out[16] = ':';
  PutDigits(out, 17, fields.second, 2);
  size_t at = 19;
  if (layout.fraction_digits > 0) {
    out[at++] = layout.fraction_separator;
    int64_t fraction = fields.nanosecond;
    for (int i = layout.fraction_digits; i < 9; ++i) fraction /= 10;
    PutDigits(out, at, fraction, layout.fraction_digits);
    at += layout.fraction_digits;
  }
  if (layout.zone == EventTimeLayout::Zone::kNone) return;
  if (layout.zone == EventTimeLayout::Zone::kUtc) {
    out[at] = 'Z';
    return;
  }
  const int32_t magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  out[at++] = offset_seconds < 0 ? '-' : '+';
  PutDigits(out, at, magnitude / 3600, 2);
  at += 2;
  const int32_t minutes = magnitude % 3600 / 60;
  if (layout.zone == EventTimeLayout::Zone::kColon) {
    out[at++] = ':';
    PutDigits(out, at, minutes, 2);
  } else if (layout.zone == EventTimeLayout::Zone::kCompact ||
             (layout.zone == EventTimeLayout::Zone::kHours && minutes != 0)) {
    out.resize(at + 2);
    PutDigits(out, at, minutes, 2);
  }
}

int64_t ClockNanoseconds(const DateTime& fields) {
  const int64_t days = calendar::DaysFromCivil(fields.year, fields.month, fields.day);
  const int64_t seconds =
      days * calendar::kSecondsPerDay + fields.hour * 3600 + fields.minute * 60 + fields.second;
  return seconds * kNanosecondsPerSecond + fields.nanosecond;
}

DateTime ClockFields(int64_t nanoseconds) {
  const int64_t seconds = calendar::FloorDiv(nanoseconds, kNanosecondsPerSecond);
  const int64_t days = calendar::FloorDiv(seconds, calendar::kSecondsPerDay);
  const int64_t of_day = seconds - days * calendar::kSecondsPerDay;
  const calendar::CivilDate date = calendar::CivilFromDays(days);
  return DateTime{
      .year = static_cast<int32_t>(date.year),
      .month = static_cast<uint8_t>(date.month),
      .day = static_cast<uint8_t>(date.day),
      .hour = static_cast<uint8_t>(of_day / 3600),
      .minute = static_cast<uint8_t>(of_day % 3600 / 60),
      .second = static_cast<uint8_t>(of_day % 60),
      .nanosecond = static_cast<uint32_t>(nanoseconds - seconds * kNanosecondsPerSecond)};
}

}  // namespace client_robot::replay
