#include "startup/settings.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "log/diagnostic_log.h"
#include "log/log_file_writer.h"
#include "platform/files.h"
#include "startup/command_line.h"

namespace client_robot {
namespace {

using Json = nlohmann::json;

using Member = std::variant<std::string Settings::*, int64_t Settings::*, uint32_t Settings::*,
                            bool Settings::*>;

struct Field {
  std::string_view name;
  Member member;
};

constexpr std::array<Field, 22> kFields{{
    {"Host", &Settings::Host},
    {"TCPPort", &Settings::TCPPort},
    {"WsPort", &Settings::WsPort},
    {"Name", &Settings::Name},
    {"Version", &Settings::Version},
    {"MaxPacketSize", &Settings::MaxPacketSize},
    {"MaxConn", &Settings::MaxConn},
    {"WorkerPoolSize", &Settings::WorkerPoolSize},
    {"MaxWorkerTaskLen", &Settings::MaxWorkerTaskLen},
    {"MaxMsgChanLen", &Settings::MaxMsgChanLen},
    {"IOReadBuffSize", &Settings::IOReadBuffSize},
    {"Mode", &Settings::Mode},
    {"RouterSlicesMode", &Settings::RouterSlicesMode},
    {"LogDir", &Settings::LogDir},
    {"LogFile", &Settings::LogFile},
    {"LogSaveDays", &Settings::LogSaveDays},
    {"LogFileSize", &Settings::LogFileSize},
    {"LogCons", &Settings::LogCons},
    {"LogIsolationLevel", &Settings::LogIsolationLevel},
    {"HeartbeatMax", &Settings::HeartbeatMax},
    {"CertFile", &Settings::CertFile},
    {"PrivateKeyFile", &Settings::PrivateKeyFile},
}};

// Simple case folding (Unicode CaseFolding.txt, statuses C and S) as far as it can make
// a key equal to a field name, which is all ASCII: besides the ASCII letters, only two
// code points fold to an ASCII letter, U+017F LATIN SMALL LETTER LONG S to s and U+212A
// KELVIN SIGN to k. Every other code point folds to one outside ASCII (or to itself), so
// it can never match.
struct FoldToAscii {
  std::string_view utf8;
  char folded;
};
constexpr FoldToAscii kNonAsciiFolds[] = {{"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}};

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `key` equals the ASCII `name` under simple case folding.
bool EqualFold(std::string_view key, std::string_view name) {
  for (const char letter : name) {
    if (key.empty()) return false;
    const char wanted = FoldAscii(letter);
    if (static_cast<unsigned char>(key.front()) < 0x80) {
      if (FoldAscii(key.front()) != wanted) return false;
      key.remove_prefix(1);
      continue;
    }
    const FoldToAscii* fold = nullptr;
    for (const FoldToAscii& candidate : kNonAsciiFolds) {
      if (candidate.folded == wanted && key.starts_with(candidate.utf8)) fold = &candidate;
    }
    if (fold == nullptr) return false;
    key.remove_prefix(fold->utf8.size());
  }
  return key.empty();
}

const Field* FindField(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.name == key) return &field;
  }
  for (const Field& field : kFields) {
    if (EqualFold(key, field.name)) return &field;
  }
  return nullptr;
}

// A "\u" escape of four hex digits at `at`: its UTF-16 code unit.
std::optional<uint32_t> EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit;
}

// JSON allows an escaped UTF-16 surrogate that is not half of a pair ("\ud800"); the
// reader refuses one. Each is rewritten as "\ufffd", the replacement character, which
// is what the string then holds; the escape keeps its length, so positions in messages
// stay right. Backslashes stand only inside strings, each starting an escape, so
// stepping from escape to escape finds them without following the strings.
void ReplaceLoneSurrogateEscapes(std::string& text) {
  const auto is_high = [](uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  const auto is_low = [](uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  size_t at = text.find('\\');
  while (at != std::string::npos) {
    size_t next = at + 2;  // any other escape is two characters
    if (const std::optional<uint32_t> unit = EscapedUnit(text, at)) {
      next = at + 6;
      const std::optional<uint32_t> following = EscapedUnit(text, next);
      if (is_high(*unit) && following && is_low(*following)) {
        next += 6;
      } else if (is_high(*unit) || is_low(*unit)) {
        text.replace(at, 6, "\\ufffd");
      }
    }
    at = next < text.size() ? text.find('\\', next) : std::string::npos;
  }
}

std::string_view KindName(const Member& member) {
  struct {
    std::string_view operator()(std::string Settings::*) const { return "a string"; }
    std::string_view operator()(int64_t Settings::*) const { return "a signed 64-bit integer"; }
    std::string_view operator()(uint32_t Settings::*) const {
      return "an unsigned 32-bit integer (0 to 4294967295)";
    }
    std::string_view operator()(bool Settings::*) const { return "true or false"; }
  } name;
  return std::visit(name, member);
}

bool IsWholeNumberText(std::string_view written) {
  return written.find_first_of(".eE") == std::string_view::npos;
}

// Receives the document's events in order and stores each value of a known key into its
// field. Values of unknown keys, nested or not, are passed over. The first value of the
// wrong kind is remembered and reported after the whole document proved to be valid JSON.
class SettingsReader final : public nlohmann::json_sax<Json> {
 public:
  SettingsReader(Settings& settings, const std::map<size_t, std::string>& replaced_numbers)
      : settings_(settings), replaced_numbers_(replaced_numbers) {}

  const std::optional<std::string>& kind_error() const { return kind_error_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }
  // Set when the reader stopped at a number too large for a double.
  const std::optional<size_t>& overflow_end() const { return overflow_end_; }
  const std::string& overflow_token() const { return overflow_token_; }
  size_t floats_seen() const { return floats_seen_; }

  bool null() override {
    // A null at the top or under a known key changes nothing.
    return true;
  }
  bool boolean(bool value) override {
    if (const Field* field = Target(value ? "true" : "false")) {
      if (auto* member = std::get_if<bool Settings::*>(&field->member)) {
        settings_.*(*member) = value;
      } else {
        WrongKind(*field, value ? "true" : "false");
      }
    }
    return true;
  }
  bool number_integer(number_integer_t value) override {
    // Only numbers written with a minus sign come here.
    if (const Field* field = Target("a number")) {
      if (auto* member = std::get_if<int64_t Settings::*>(&field->member)) {
        settings_.*(*member) = value;
      } else if (std::holds_alternative<uint32_t Settings::*>(field->member)) {
        WrongNumber(*field, value == 0 ? "-0" : std::to_string(value), "is negative");
      } else {
        WrongKind(*field, fmt::format("the number {}", value));
      }
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (const Field* field = Target("a number")) {
      if (auto* member = std::get_if<int64_t Settings::*>(&field->member)) {
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          WrongNumber(*field, std::to_string(value), "does not fit");
        } else {
          settings_.*(*member) = static_cast<int64_t>(value);
        }
      } else if (auto* small = std::get_if<uint32_t Settings::*>(&field->member)) {
        if (value > std::numeric_limits<uint32_t>::max()) {
          WrongNumber(*field, std::to_string(value), "does not fit");
        } else {
          settings_.*(*small) = static_cast<uint32_t>(value);
        }
      } else {
        WrongKind(*field, fmt::format("the number {}", value));
      }
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& written_form) override {
    const size_t ordinal = floats_seen_++;
    const auto replaced = replaced_numbers_.find(ordinal);
    const std::string& written =
        replaced == replaced_numbers_.end() ? written_form : replaced->second;
    if (const Field* field = Target("a number")) {
      if (std::holds_alternative<int64_t Settings::*>(field->member) ||
          std::holds_alternative<uint32_t Settings::*>(field->member)) {
        WrongNumber(*field, written,
                    IsWholeNumberText(written) ? "does not fit" : "is not a whole number");
      } else {
        WrongKind(*field, "the number " + written);
      }
    }
    return true;
  }
  bool string(string_t& value) override {
    if (const Field* field = Target("a string")) {
      if (auto* member = std::get_if<std::string Settings::*>(&field->member)) {
        // A path would be cut at a NUL.
        const bool is_path = *member == &Settings::LogFile || *member == &Settings::LogDir;
        if (is_path && value.find('\0') != std::string::npos) {
          if (!kind_error_) {
            kind_error_ = fmt::format("{} takes a string without NUL characters, not {}",
                                      KeyName(*field), QuoteText(value));
          }
          return true;
        }
        settings_.*(*member) = value;
      } else {
        WrongKind(*field, "the string " + QuoteText(value));
      }
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }  // not produced by JSON text
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    if (const Field* field = Target("an object", true)) WrongKind(*field, "an object");
    ++depth_;
    current_ = nullptr;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1 && top_is_object_) {
      current_ = FindField(key);
      current_key_ = key;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    current_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (const Field* field = Target("an array")) WrongKind(*field, "an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) override {
    // A number beyond the range of a double is valid JSON. It is reported here and
    // ends the reading; the caller replaces it and reads again.
    if (error.id == 406) {
      overflow_end_ = position;
      overflow_token_ = last_token;
    } else {
      syntax_error_ = error.what();
    }
    return false;
  }

 private:
  // The field that the current value is for, or nullptr when the value is passed over.
  // A value other than an object at the top of the document is a failure.
  const Field* Target(std::string_view what, bool is_object = false) {
    if (depth_ == 0 && !is_object) {
      if (!kind_error_) kind_error_ = fmt::format("the document is {}, not an object", what);
      return nullptr;
    }
    if (depth_ != 1 || !top_is_object_ || current_ == nullptr) return nullptr;
    return current_;
  }
  std::string KeyName(const Field& field) const {
    if (field.name == current_key_) return fmt::format("key \"{}\"", field.name);
    return fmt::format("key {} (for {})", QuoteText(current_key_), field.name);
  }
  void WrongKind(const Field& field, std::string_view got) {
    if (kind_error_) return;
    kind_error_ = fmt::format("{} takes {}, not {}", KeyName(field), KindName(field.member), got);
  }
  void WrongNumber(const Field& field, std::string_view written, std::string_view fault) {
    if (kind_error_) return;
    kind_error_ = fmt::format("{} takes {}; the number {} {}", KeyName(field),
                              KindName(field.member), written, fault);
  }

  Settings& settings_;
  const std::map<size_t, std::string>& replaced_numbers_;
  size_t depth_ = 0;
  bool top_is_object_ = false;
  const Field* current_ = nullptr;
  std::string current_key_;
  size_t floats_seen_ = 0;
  std::optional<std::string> kind_error_;
  std::optional<std::string> syntax_error_;
  std::optional<size_t> overflow_end_;
  std::string overflow_token_;
};

class ProcessLog final : public LogConfigurator {
 public:
  void AttachLogFile(const std::string& directory, const std::string& file_name) override {
    client_robot::AttachLogFile(directory, file_name);
  }
  void SetConsoleCopy(bool copy) override { client_robot::SetConsoleCopy(copy); }
  void SetRetentionDays(int64_t days) override { client_robot::SetRetentionDays(days); }
  void SetMaxFileSize(int64_t bytes) override { client_robot::SetMaxFileSize(bytes); }
  void SetIsolationLevel(int64_t level) override { client_robot::SetIsolationLevel(level); }
};

// Far above any real settings file, far below what would hurt to hold.
constexpr size_t kMaxSettingsFileSize = 4 * 1024 * 1024;

std::optional<std::string> ReadWholeFile(const std::string& path, std::string& contents) {
  auto read = platform::ReadRegularFile(path, kMaxSettingsFileSize);
  if (!read) return fmt::format("read {}: {}", path, read.error());
  contents = std::move(*read);
  return std::nullopt;
}

}  // namespace

Settings DefaultSettings(std::string_view working_directory) {
  Settings settings;
  settings.LogDir = std::string(working_directory) + "/log";
  return settings;
}

std::optional<std::string> DecodeSettings(std::string_view document, Settings& settings) {
  // The reader would pass over a UTF-8 byte-order mark; it is not JSON.
  if (document.starts_with("\xEF\xBB\xBF")) {
    return "the document begins with a byte-order mark, which is not valid JSON";
  }
  // Numbers too large for a double end the reading. Each one is replaced by a number of
  // the same nature (not a whole number that fits) and the reading starts over; the
  // reader still shows the written form in its messages.
  std::string text(document);
  ReplaceLoneSurrogateEscapes(text);
  std::map<size_t, std::string> replaced_numbers;
  const Settings original = settings;
  for (;;) {
    settings = original;
    SettingsReader reader(settings, replaced_numbers);
    Json::sax_parse(text.data(), text.data() + text.size(), &reader);
    if (const std::optional<size_t> overflow_end = reader.overflow_end()) {
      const std::string& token = reader.overflow_token();
      const size_t end = *overflow_end;
      if (token.size() < 3 || end < token.size() ||
          text.compare(end - token.size(), token.size(), token) != 0) {
        return fmt::format("the number {} is out of range", token);
      }
      text.replace(end - token.size(), token.size(), "0e0" + std::string(token.size() - 3, ' '));
      replaced_numbers[reader.floats_seen()] = token;
      continue;
    }
    if (const auto& syntax_error = reader.syntax_error()) return *syntax_error;
    return reader.kind_error();
  }
}

LogConfigurator& ProcessLogConfigurator() {
  static ProcessLog log;
  return log;
}

void ApplyLogSettings(const Settings& settings, LogConfigurator& log) {
  if (!settings.LogFile.empty()) {
    log.AttachLogFile(settings.LogDir, settings.LogFile);
    log.SetConsoleCopy(settings.LogCons);
  }
  if (settings.LogSaveDays > 0) log.SetRetentionDays(settings.LogSaveDays);
  if (settings.LogFileSize > 0) log.SetMaxFileSize(settings.LogFileSize);
  if (settings.LogIsolationLevel > 0) log.SetIsolationLevel(settings.LogIsolationLevel);
}

std::optional<std::string> LoadSettings(const std::string& settings_path, Settings& settings,
                                        LogConfigurator& log) {
  std::error_code status_error;
  const auto status = std::filesystem::status(settings_path, status_error);
  if (status_error || !std::filesystem::exists(status)) {
    ApplyLogSettings(settings, log);
    LogErrorF("Config File %s is not exist!!", settings_path);
    return std::nullopt;
  }
  std::string document;
  if (auto failure = ReadWholeFile(settings_path, document)) return failure;
  if (auto failure = DecodeSettings(document, settings)) {
    return fmt::format("decode settings file {}: {}", settings_path, *failure);
  }
  ApplyLogSettings(settings, log);
  return std::nullopt;
}

}  // namespace client_robot
