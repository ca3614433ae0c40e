/*
 * Formats trace entries for failed and slow statements and for error messages, and sends each to
 * the output as one string. WriteStatementEntry and ErrorMessage put the coloured parts around the
 * call site, and both end in WriteEntry, which adds the local time and serialises output with a
 * mutex. RenderTraceSql is separate from the tracer: it fills a statement's placeholders with
 * readable values, using the Append helpers, which all add to the end of a caller's string. Of the
 * state, only the output call is guarded by the mutex.
 */
#include "mysql/sql_trace.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/console.h"
#include "platform/local_time.h"

namespace client_robot::mysql {
namespace {

// Entry parts around the call site, error or slow text, elapsed time, rows and
// statement. \33 is the escape that starts each colour sequence.
constexpr std::string_view kErrorHead = "\33[31;1m";
constexpr std::string_view kErrorAfterSite = " \33[35;1m";
constexpr std::string_view kErrorAfterText = "\n\33[0m\33[33m[";
constexpr std::string_view kErrorAfterElapsed = "ms] \33[34;1m[rows:";
constexpr std::string_view kErrorAfterRows = "]\33[0m ";

constexpr std::string_view kSlowHead = "\33[32m";
constexpr std::string_view kSlowAfterSite = " \33[33m";
constexpr std::string_view kSlowAfterText = "\n\33[0m\33[31;1m[";
constexpr std::string_view kSlowAfterElapsed = "ms] \33[33m[rows:";
constexpr std::string_view kSlowAfterRows = "]\33[35m ";
// The slow layout prints the statement in colour, so it needs this reset at the end; the error
// layout resets before its statement.
constexpr std::string_view kSlowTail = "\33[0m";

constexpr std::string_view kMessageHead = "\33[35m";
constexpr std::string_view kMessageAfterSite = "\n\33[0m\33[31m[error] \33[0m";

// The threshold written in milliseconds.
constexpr std::string_view kSlowText = "SLOW SQL >= 200ms";
static_assert(SqlTracer::kSlowThresholdNs == 200'000'000, "kSlowText names the threshold");

void AppendInt(std::string& out, int64_t value) {
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Appends `value` in decimal with at least `width` digits (zero padded); value >= 0.
void AppendPadded(std::string& out, int64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  // A value wider than `width` gets no padding and is never cut: 7 at width 4 gives 0007, 12345
  // stays 12345.
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out.push_back('0');
  out.append(digits, end);
}

void AppendElapsed(std::string& out, int64_t elapsed_ns) {
  char text[64];
  // Nanoseconds become milliseconds with three decimals: 1234567 gives 1.235.
  const int n = std::snprintf(text, sizeof text, "%.3f", static_cast<double>(elapsed_ns) / 1e6);
  // snprintf returns the length it wanted to write, not what fitted, so the count is capped at the
  // buffer less its terminator.
  if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
}

void AppendRows(std::string& out, int64_t rows) {
  if (rows == -1) {
    out.push_back('-');
  } else {
    AppendInt(out, rows);
  }
}

// Texts come from the database: their control characters (C0 but tab, and DEL) are
// shown as \n, \r or \xHH so that they cannot move the cursor, forge a line or drive the
// terminal that shows the trace.
bool IsShownEscaped(char c) {
  // Through a signed char, bytes from 0x80 up would be negative and count as control characters;
  // unsigned, UTF-8 text passes unchanged.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

void AppendEscaped(std::string& out, char c) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  out.push_back('\\');
  if (c == '\n') {
    out.push_back('n');
  } else if (c == '\r') {
    out.push_back('r');
  } else {
    out.push_back('x');
    // High digit first: the escape byte 0x1b shows as \x1b.
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    if (IsShownEscaped(c)) {
      AppendEscaped(out, c);
      continue;
    }
    if (c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

// 'YYYY-MM-DD hh:mm:ss' with the milliseconds (cut, trailing zeros dropped) when
// they are not zero.
void AppendDateTime(std::string& out, const DateTime& value) {
  if (value.IsZero()) {
    out.append("'0000-00-00 00:00:00'");
    return;
  }
  out.push_back('\'');
  AppendPadded(out, value.year, 4);
  out.push_back('-');
  AppendPadded(out, value.month, 2);
  out.push_back('-');
  AppendPadded(out, value.day, 2);
  out.push_back(' ');
  AppendPadded(out, value.hour, 2);
  out.push_back(':');
  AppendPadded(out, value.minute, 2);
  out.push_back(':');
  AppendPadded(out, value.second, 2);
  // Integer division cuts rather than rounds: 999999 ns gives 0 and no fraction, while 120000000
  // ns gives 120, shown as .12 once the trailing zero is dropped.
  uint32_t millis = value.nanosecond / 1'000'000;
  if (millis != 0) {
    char fraction[3] = {static_cast<char>('0' + millis / 100 % 10),
                        static_cast<char>('0' + millis / 10 % 10),
                        static_cast<char>('0' + millis % 10)};
    size_t length = 3;
    while (length > 1 && fraction[length - 1] == '0') --length;
    out.push_back('.');
    out.append(fraction, length);
  }
  out.push_back('\'');
}

void AppendValue(std::string& out, const Param& param) {
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Null>) {
          out.append("NULL");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          AppendInt(out, value);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          AppendQuoted(out, value);
        } else {
          // Whatever alternative is not matched above lands here, so a new Param type must convert
          // to DateTime or get its own branch.
          AppendDateTime(out, value);
        }
      },
      param);
}

// Size of the rendered value, near enough to reserve the output once.
size_t EstimatedSize(const Param& param) {
  // Room for the quotes and a little more; escapes can exceed it, and then the string just grows.
  if (const auto* text = std::get_if<std::string_view>(&param)) return text->size() + 4;
  return 25;  // the longest date-time, and more than any integer
}

void WriteStdout(std::string_view entry) { platform::WriteStdout(entry); }

}  // namespace

SqlTracer::SqlTracer(MonoClock mono_clock, WallClock wall_clock, Output output)
    : mono_clock_(std::move(mono_clock)),
      wall_clock_(std::move(wall_clock)),
      output_(std::move(output)) {
  // mono_clock_ may stay empty because Now() has its own fallback; these two are called without a
  // check, so they must be set here.
  if (!wall_clock_) wall_clock_ = [] { return std::chrono::system_clock::now(); };
  if (!output_) output_ = WriteStdout;
}

void SqlTracer::ErrorMessage(const std::source_location& site, std::string_view message) {
  std::string text;
  const std::string call_site = FindCallSite(site);
  text.reserve(kMessageHead.size() + call_site.size() + kMessageAfterSite.size() + message.size());
  text.append(kMessageHead).append(call_site).append(kMessageAfterSite).append(message);
  WriteEntry(text);
}

void SqlTracer::WriteStatementEntry(int64_t elapsed_ns, const TracedStatement& statement,
                                    const Error* error, const std::source_location& site) {
  const std::string call_site = FindCallSite(site);
  std::string text;
  text.reserve(call_site.size() + statement.sql.size() + (error ? error->text().size() : 0) + 96);
  // An error decides the layout whatever the elapsed time, so a failed statement that was also
  // slow carries no slow text.
  if (error != nullptr) {
    text.append(kErrorHead).append(call_site).append(kErrorAfterSite).append(error->text());
    text.append(kErrorAfterText);
    AppendElapsed(text, elapsed_ns);
    text.append(kErrorAfterElapsed);
    AppendRows(text, statement.rows);
    text.append(kErrorAfterRows).append(statement.sql);
  } else {
    text.append(kSlowHead).append(call_site).append(kSlowAfterSite).append(kSlowText);
    text.append(kSlowAfterText);
    AppendElapsed(text, elapsed_ns);
    text.append(kSlowAfterElapsed);
    AppendRows(text, statement.rows);
    text.append(kSlowAfterRows).append(statement.sql).append(kSlowTail);
  }
  WriteEntry(text);
}

void SqlTracer::WriteEntry(std::string_view message) {
  const std::tm now = platform::ToLocalTime(std::chrono::system_clock::to_time_t(wall_clock_()));
  std::string entry;
  entry.reserve(message.size() + 24);
  entry.append("\r\n");
  platform::AppendLocalStamp(entry, now);
  entry.push_back(' ');
  entry.append(message);
  // Adds a line end only where the message lacks one, so a statement that already ends in a
  // newline gets no blank line after it.
  if (message.empty() || message.back() != '\n') entry.push_back('\n');

  // Only the output call runs under the lock, so entries do not mix, though two threads may write
  // in a different order from their time stamps. The output must not report to this same tracer,
  // as the mutex is not recursive.
  std::lock_guard lock(output_mutex_);
  output_(entry);
}

SqlTracer& Tracer() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race for it.
  static SqlTracer tracer;
  return tracer;
}

std::string RenderTraceSql(std::string_view sql, std::span<const Param> params) {
  size_t size = sql.size();
  for (const Param& param : params) size += EstimatedSize(param);
  std::string out;
  out.reserve(size);

  size_t next = 0;
  size_t copied = 0;  // start of the statement bytes not yet copied
  // Values are used in order: "a=? AND b=?" with 5 and the text x becomes a=5 AND b='x'. With only
  // the 5, the loop ends early and the second "?" is copied as it stands; surplus values are
  // ignored.
  for (size_t i = 0; i < sql.size() && next < params.size(); ++i) {
    if (sql[i] != '?') continue;
    out.append(sql.substr(copied, i - copied));
    AppendValue(out, params[next++]);
    copied = i + 1;
  }
  out.append(sql.substr(copied));
  return out;
}

std::string FindCallSite(const std::source_location& site) {
  // The build maps the checkout directory away from source positions, so the file
  // name is already relative to the project root.
  const std::string_view file = site.file_name() ? site.file_name() : "";
  if (file.empty() || site.line() == 0) return {};
  std::string text;
  // The 11 covers the colon and the ten digits of the largest 32-bit line number.
  text.reserve(file.size() + 11);
  text.append(file).push_back(':');
  AppendInt(text, site.line());
  return text;
}

}  // namespace client_robot::mysql
