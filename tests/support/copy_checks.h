#pragma once
// What replay tests under faults check in the alarm table and in the statement trace:
// three distinct templates to copy, no sequence number stored twice, every copy equal
// to its template, and the failures the trace reports.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace client_robot::testing {

// Runs SQL against some database and gives its tab-separated output without names.
using SqlRunner = std::function<std::string(const std::string&)>;

// Three templates with alarm_seq 1, 2 and 3, every column set and each one distinct,
// so a copy of template i has alarm_seq 4 + 3p + i.
std::string ThreeTemplates();

// A number in `text`, 0 when it is empty.
int64_t Number(const std::string& text);

// Copies stored (rows with alarm_seq above 3).
int64_t Copies(const SqlRunner& sql);

// No sequence number twice, and every copy equals its template but for id and alarm_seq.
void ExpectCopiesSound(const SqlRunner& sql);

// Standard error holds nothing but client error lines of the database layer.
void ExpectOnlyClientErrorLines(const std::string& err);

// The error texts of the trace's statement-error entries.
std::vector<std::string> TracedErrors(const std::string& out);

// The alarm_seq of every insert that the trace reports as failed.
std::set<int64_t> TracedFailedSeqs(const std::string& out);

// How often each traced error text occurred, with the addresses in it left as they are.
void PrintErrorCounts(const std::vector<std::string>& errors);

// Runs `command` through the shell; its standard output, and its exit status in `status`.
std::string RunShell(const std::string& command, int* status = nullptr);

}  // namespace client_robot::testing
