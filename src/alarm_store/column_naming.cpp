/*
 * Turns a record's field name into its column name in two passes. TameInitialisms first lowers all
 * but the first letter of each listed initialism, then ColumnName puts underscores before the
 * capitals that start a word and lowers them. The first pass matters where initialisms touch:
 * "HTTPURL" becomes "HttpUrl" and then "http_url", while a plain run of capitals would stay one
 * word.
 */
#include "alarm_store/column_naming.h"

#include <array>

namespace client_robot::alarm_store {
namespace {

// Where several begin at the same place, the earlier one in this list wins.
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API", "ASCII", "CPU", "CSS",  "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS",  "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsCapital(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string TameInitialisms(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    std::string_view rest = name.substr(i);
    bool replaced = false;
    // The list is tried in order and the first match taken, so "UID" has to stand before "UI", its
    // own beginning.
    for (std::string_view initialism : kInitialisms) {
      if (!rest.starts_with(initialism)) continue;
      out += initialism[0];
      for (size_t k = 1; k < initialism.size(); ++k) out += Lower(initialism[k]);
      i += initialism.size();
      replaced = true;
      break;
    }
    if (!replaced) out += name[i++];
  }
  return out;
}

}  // namespace

std::string ColumnName(std::string_view field_name) {
  const std::string name = TameInitialisms(field_name);
  const size_t n = name.size();
  std::string out;
  out.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (!IsCapital(c)) {
      out += c;
      continue;
    }
    const bool has_before = i > 0;
    const bool capital_before = has_before && IsCapital(name[i - 1]);
    bool underscore;
    if (i + 1 == n) {
      // A closing capital has no letter after it to judge by: "PlanB" gives "plan_b", but "PlanAB"
      // gives "plan_ab".
      underscore = has_before && !capital_before;
    } else {
      const char after = name[i + 1];
      // Inside a run of capitals ("PVFlag") only the last one before a lower-case
      // letter starts a new word.
      const bool inside_run = capital_before && (IsCapital(after) || IsDigit(after));
      // In "PVFlag" the V is inside the run and gets no underscore, the F before "l" does:
      // "pv_flag".
      underscore = has_before && name[i - 1] != '_' && after != '_' && !inside_run;
    }
    if (underscore) out += '_';
    out += Lower(c);
  }
  return out;
}

}  // namespace client_robot::alarm_store
