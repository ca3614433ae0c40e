/*
 * Provides the SQL, the database checks and the output parsing for tests that copy alarm rows.
 * Three template rows take sequence numbers 1 to 3, and rows numbered above 3 count as copies, a
 * split on which both the counting and the comparison rest. Queries go through a caller-supplied
 * runner that returns the result as text, where empty text means no rows. The remaining helpers
 * work on captured output: they vet error lines, pull errors and failed sequence numbers out of a
 * trace, and run shell commands.
 */
#include "support/copy_checks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>

namespace client_robot::testing {
namespace {

// Columns that a copy must share with its template. A column added to the INSERT in ThreeTemplates
// belongs here too, or its copies go unchecked.
constexpr const char* kBodyColumns[] = {"alarm_id",         "ne_id",
                                        "alarm_code",       "alarm_title",
                                        "event_time",       "alarm_type",
                                        "orig_severity",    "pv_flag",
                                        "ne_name",          "ne_type",
                                        "object_name",      "object_uid",
                                        "object_type",      "location_info",
                                        "province",         "alarm_status",
                                        "specific_problem", "specific_problem_id",
                                        "add_info",         "clear_type",
                                        "clear_time"};

}  // namespace

// Three templates with alarm_seq 1, 2 and 3, every column set and each one distinct,
// so a copy of template i has alarm_seq 4 + 3p + i.
std::string ThreeTemplates() {
  std::string sql;
  for (int seq = 1; seq <= 3; ++seq) {
    const std::string n = std::to_string(seq);
    // Backslashes are escaped twice, for C++ and for SQL: row 1 stores the title Link down '1' and
    // the object name port C:\1. The times put the number after a literal 0, which holds only for
    // single digits.
    sql +=
        "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, alarm_code, alarm_title, event_time, "
        "alarm_type, orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, "
        "object_type, location_info, province, alarm_status, specific_problem, "
        "specific_problem_id, add_info, clear_type, clear_time) VALUES (" +
        n + ", 'A-" + n + "', 'SZ_01', 10" + n + ", 'Link down \\'" + n +
        "\\'', '2024-03-05 09:07:0" + n + "', 'comm', 'major', '" + n + "', 'Nœud Zürich " + n +
        "', 'SMF', 'port C:\\\\" + n + "', 'uid-" + n + "', 'port', 'rack " + n + "', 'GD', " + n +
        ", 'loss of signal', 'SP-" + n + "', '{\"k\":" + n + "}', " + n + ", '2024-03-05 09:07:0" +
        n + ".12');\n";
  }
  return sql;
}

// Conversion stops at the newline that ends a result, so "3\n" gives 3; text that does not start
// with a number makes std::stoll throw.
int64_t Number(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

int64_t Copies(const SqlRunner& sql) {
  return Number(sql("SELECT COUNT(*) FROM alarm WHERE alarm_seq > 3;"));
}

// No sequence number twice, and every copy equals its template but for id and alarm_seq.
void ExpectCopiesSound(const SqlRunner& sql) {
  EXPECT_EQ(sql("SELECT alarm_seq FROM alarm WHERE ne_type = 'SMF' AND ne_id = 'SZ_01' "
                "GROUP BY alarm_seq HAVING COUNT(*) > 1 LIMIT 10;"),
            "")
      << "sequence numbers stored twice";
  std::string differs;
  for (const char* column : kBodyColumns) {
    if (!differs.empty()) differs += " OR ";
    // The operator <=> treats two NULLs as equal and NULL against a value as different; a plain <>
    // would yield NULL there and hide the row.
    differs += "NOT (c." + std::string(column) + " <=> t." + column + ")";
  }
  // Maps a copy back to its template: alarm_seq 8 gives 1 + 7 % 3 = 2.
  EXPECT_EQ(sql("SELECT c.alarm_seq FROM alarm c JOIN alarm t ON t.alarm_seq = 1 + "
                "(c.alarm_seq - 1) % 3 AND t.alarm_seq <= 3 WHERE c.alarm_seq > 3 AND (" +
                differs + ") LIMIT 10;"),
            "")
      << "copies that differ from their templates";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM alarm WHERE alarm_seq <= 3;"), "3\n") << "templates";
}

// Standard error holds nothing but client error lines of the database layer.
void ExpectOnlyClientErrorLines(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  int shown = 0;
  // Stops after five reported lines, so a flood of output does not bury the result.
  while (std::getline(lines, line) && shown < 5) {
    if (!line.starts_with("[mysql] ")) {
      ADD_FAILURE() << "unexpected line on standard error: " << line;
      ++shown;
    }
  }
}

// The error texts of the trace's statement-error entries.
std::vector<std::string> TracedErrors(const std::string& out) {
  static constexpr std::string_view kErrorColour = "\33[35;1m";
  std::vector<std::string> errors;
  for (size_t at = out.find(kErrorColour); at != std::string::npos;
       at = out.find(kErrorColour, at)) {
    at += kErrorColour.size();
    // Without a final newline this is npos, and substr then takes the rest of the text.
    const size_t end = out.find('\n', at);
    errors.push_back(out.substr(at, end - at));
  }
  return errors;
}

// How often each traced error text occurred, with the addresses in it left as they are.
void PrintErrorCounts(const std::vector<std::string>& errors) {
  std::map<std::string, int> counts;
  // Texts are cut to 120 characters, so errors that differ only further on are counted together.
  for (const std::string& error : errors) ++counts[error.substr(0, 120)];
  for (const auto& [text, count] : counts) std::printf("  %6d x %s\n", count, text.c_str());
}

std::set<int64_t> TracedFailedSeqs(const std::string& out) {
  // An error entry ends with its statement after "]\33[0m "; the insert's first value is
  // the alarm_seq.
  static constexpr std::string_view kStatement = "]\33[0m INSERT INTO";
  static constexpr std::string_view kValues = "VALUES (";
  std::set<int64_t> seqs;
  for (size_t at = out.find(kStatement); at != std::string::npos;
       at = out.find(kStatement, at + 1)) {
    const size_t line_end = out.find('\n', at);
    const size_t values = out.find(kValues, at);
    // Skips an entry whose own line has no value list, which would otherwise take the number from
    // a later line.
    if (values == std::string::npos || values > line_end) continue;
    seqs.insert(std::strtoll(out.c_str() + values + kValues.size(), nullptr, 10));
  }
  return seqs;
}

std::string RunShell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // Reached only after the read loop has hit end of file, so the command is not cut off while
  // still writing.
  const int result = pclose(pipe);
  // A command that did not exit normally gives -1. If popen fails, the status is not written at
  // all, so callers should initialise it.
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

}  // namespace client_robot::testing
