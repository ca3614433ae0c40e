// Peer client for the throughput benchmark, built on libmariadb. For every copy it
// sends the same commands with the same values as client_robot: START TRANSACTION,
// prepare the insert (with RETURNING `id` when the server is MariaDB 10.5 or later),
// execute it with the 22 values, close it, COMMIT. Reads the same connection
// settings from the environment (ROBOT_DB_*).
#include <mysql.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The column order here is the index used everywhere below: kIsInteger, Template and the bound
// parameters all follow it, from alarm_seq at 0 to clear_time at 21. A column added or moved has
// to change in all of them and in the template query.
constexpr const char* kInsert =
    "INSERT INTO `alarm` "
    "(`alarm_seq`,`alarm_id`,`ne_id`,`alarm_code`,`alarm_title`,`event_time`,`alarm_type`,"
    "`orig_severity`,`pv_flag`,`ne_name`,`ne_type`,`object_name`,`object_uid`,`object_type`,"
    "`location_info`,`province`,`alarm_status`,`specific_problem`,`specific_problem_id`,"
    "`add_info`,`clear_type`,`clear_time`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Columns 1..22 of the table (without `id`); these are integers, the rest text.
constexpr std::array<bool, 22> kIsInteger = {true,  false, false, true,  false, false, false, false,
                                             false, false, false, false, false, false, false, false,
                                             true,  false, false, false, true,  false};

// One row to copy. For each index only one of the two arrays counts, as kIsInteger says. The
// statement parameters point straight into these members, so a Template must stay in place while a
// statement uses it.
struct Template {
  std::array<std::string, 22> text;
  std::array<long long, 22> integer{};
};

// A variable that is set but empty counts as unset and yields the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The server's text of a DATETIME(6) value ("YYYY-MM-DD hh:mm:ss.ffffff") in the form
// client_robot sends a date-time in: the fraction without trailing zeros (and without
// the point when it is zero), the date alone at midnight, "0000-00-00" for NULL.
std::string DateTimeParam(const char* cell) {
  if (cell == nullptr) return "0000-00-00";
  std::string text = cell;
  if (text.starts_with("0000-00-00")) return "0000-00-00";
  // Trimming stops at the point at the latest, as it is not a zero: "09:07:02.120000" becomes
  // "09:07:02.12", and "09:07:02.000000" loses the point as well.
  if (const size_t point = text.find('.'); point != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // Has to follow the trimming: only a value without a fraction is 19 characters long. "2024-03-05
  // 00:00:00.000000" is by now "2024-03-05 00:00:00" and is cut to its first 10 characters,
  // "2024-03-05".
  if (text.size() == 19 && text.ends_with(" 00:00:00")) text.resize(10);
  return text;
}

[[noreturn]] void Fail(MYSQL* db, const char* what) {
  std::fprintf(stderr, "peer: %s: %s\n", what, mysql_error(db));
  std::exit(1);
}

}  // namespace

// Reads up to five rows as templates, finds the next free sequence number, then inserts copies of
// the templates in turn until the process is ended from outside.
int main() {
  std::string password = Env("ROBOT_DB_PASSWORD", "");
  if (password.empty()) {
    // ROBOT_DB_PASSWORD wins over the file. With neither set, reading /dev/null leaves the
    // password empty.
    std::ifstream in(Env("ROBOT_DB_PASSWORD_FILE", "/dev/null"));
    std::getline(in, password);
  }
  MYSQL* db = mysql_init(nullptr);
  // TLS as client_robot is told to use it: ROBOT_DB_SSL_MODE and ROBOT_DB_SSL_CA.
  std::string tls_mode = Env("ROBOT_DB_SSL_MODE", "DISABLED");
  // Upper case lets the comparisons below accept any spelling of the mode. The cast matters
  // because toupper is undefined for negative char values.
  for (char& c : tls_mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string tls_ca = Env("ROBOT_DB_SSL_CA", "");
  if (tls_mode != "DISABLED") {
    const my_bool on = 1;
    // TLS options take effect only when set before mysql_real_connect. Both VERIFY modes take the
    // same path here.
    mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &on);
    if (tls_mode == "VERIFY_CA" || tls_mode == "VERIFY_IDENTITY") {
      mysql_optionsv(db, MYSQL_OPT_SSL_CA, tls_ca.c_str());
      mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
  }
  if (!mysql_real_connect(
          db, Env("ROBOT_DB_HOST", "127.0.0.1").c_str(), Env("ROBOT_DB_USER", "root").c_str(),
          password.c_str(), Env("ROBOT_DB_NAME", "pexaro_db").c_str(),
          static_cast<unsigned>(std::stoi(Env("ROBOT_DB_PORT", "33066"))), nullptr, 0)) {
    Fail(db, "connect");
  }
  // Ends the run if the session has no cipher, so an unencrypted connection is never measured as a
  // TLS one.
  if (tls_mode != "DISABLED" && mysql_get_ssl_cipher(db) == nullptr) Fail(db, "no TLS");
  mysql_set_character_set(db, "utf8mb4");
  const std::string version = mysql_get_server_info(db);
  // The version number is major * 10000 + minor * 100 + patch, so 10.5.0 is 100500. The name is
  // tested as well because MySQL numbers its releases separately.
  const bool returning =
      version.find("MariaDB") != std::string::npos && mysql_get_server_version(db) >= 100500;
  const std::string insert = std::string(kInsert) + (returning ? " RETURNING `id`" : "");

  if (mysql_query(db,
                  "SELECT alarm_seq,alarm_id,ne_id,alarm_code,alarm_title,event_time,alarm_type,"
                  "orig_severity,pv_flag,ne_name,ne_type,object_name,object_uid,object_type,"
                  "location_info,province,alarm_status,specific_problem,specific_problem_id,"
                  "add_info,clear_type,clear_time FROM `alarm` WHERE ne_type = 'SMF' and "
                  "ne_id = 'SZ_01' and alarm_seq >= 0 ORDER BY alarm_seq asc LIMIT 5")) {
    Fail(db, "template query");
  }
  std::vector<Template> templates;
  // Fetches the whole result to the client, which leaves the connection free for the next query.
  MYSQL_RES* result = mysql_store_result(db);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    Template t;
    for (size_t i = 0; i < 22; ++i) {
      const char* cell = row[i];
      if (kIsInteger[i]) {
        t.integer[i] = cell ? std::atoll(cell) : 0;
      } else if (i == 21) {
        t.text[i] = DateTimeParam(cell);
      } else {
        t.text[i] = cell ? cell : "";
      }
    }
    templates.push_back(std::move(t));
  }
  mysql_free_result(result);
  if (mysql_query(db,
                  "SELECT alarm_seq FROM `alarm` WHERE ne_type = 'SMF' and ne_id = 'SZ_01' "
                  "ORDER BY alarm_seq desc,`alarm`.`id` LIMIT 1")) {
    Fail(db, "latest query");
  }
  result = mysql_store_result(db);
  MYSQL_ROW latest = mysql_fetch_row(result);
  // Continues after the highest stored number, or starts at 1 when there is no row. The value is
  // read before the result is freed, since latest points into it.
  long long sequence = (latest && latest[0] ? std::atoll(latest[0]) : 0) + 1;
  mysql_free_result(result);

  std::array<MYSQL_BIND, 22> params{};
  std::array<unsigned long, 22> lengths{};
  long long returned_id = 0;
  MYSQL_BIND id_bind{};
  id_bind.buffer_type = MYSQL_TYPE_LONGLONG;
  id_bind.buffer = &returned_id;

  for (;;) {
    for (Template& t : templates) {
      // Only the sequence number differs between copies of one template; the other 21 values are
      // sent as they were read.
      t.integer[0] = sequence;
      for (size_t i = 0; i < 22; ++i) {
        MYSQL_BIND& b = params[i];
        b = MYSQL_BIND{};
        if (kIsInteger[i]) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &t.integer[i];
        } else {
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = t.text[i].data();
          // The library reads a text length through the b.length pointer at execute time, so the
          // lengths live in an array that outlasts this loop.
          lengths[i] = t.text[i].size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
        }
      }
      if (mysql_query(db, "START TRANSACTION") == 0) {
        MYSQL_STMT* stmt = mysql_stmt_init(db);
        // The insert is prepared anew for each copy, so that every copy costs the same commands as
        // in client_robot. The first step that fails skips the rest and leads to ROLLBACK.
        bool ok = mysql_stmt_prepare(stmt, insert.data(), insert.size()) == 0 &&
                  mysql_stmt_bind_param(stmt, params.data()) == 0 && mysql_stmt_execute(stmt) == 0;
        if (ok && returning) {
          ok = mysql_stmt_bind_result(stmt, &id_bind) == 0 && mysql_stmt_fetch(stmt) == 0;
          // Fetches until no row is left, taking the end of the result set off the connection
          // before the next command.
          while (mysql_stmt_fetch(stmt) == 0) {
          }
        }
        mysql_stmt_close(stmt);
        mysql_query(db, ok ? "COMMIT" : "ROLLBACK");
      }
      // Advances after a failed copy too, so a number the server refused is not tried again.
      ++sequence;
    }
    // The 10 us pause comes once per pass over the templates, not after each copy.
    std::this_thread::sleep_for(std::chrono::nanoseconds(10'000));
  }
}
