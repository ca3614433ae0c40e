// The alarm insert in its transaction against the sandbox MariaDB (scripts/db-sandbox.sh
// start, then source its env file): START TRANSACTION, prepare, execute with 22
// values, close, COMMIT; or the same insert with RETURNING run as a query. Reports
// heap allocations per insert once warm, which should be 0.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "alarm_insert_values.h"
#include "alarm_store/alarm_statements.h"
#include "counted_new.h"
#include "mysql/database.h"

// The sized, aligned forms, which complete the replacements in counted_new.cpp. The aligned
// operator new there takes its memory from aligned_alloc(), so free() releases it without needing
// the size or the alignment.
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using client_robot::mysql::Database;

// The static is initialised on the first call, so each later call returns the same connection. A
// null result is kept as well: a failed opening is not tried again in this process. The static
// owns the object, so callers must not delete the pointer.
Database* SandboxDatabase() {
  static std::unique_ptr<Database> db = []() -> std::unique_ptr<Database> {
    const char* host = std::getenv("ROBOT_DB_HOST");
    const char* port = std::getenv("ROBOT_DB_PORT");
    const char* user = std::getenv("ROBOT_DB_USER");
    const char* name = std::getenv("ROBOT_DB_NAME");
    const char* password_file = std::getenv("ROBOT_DB_PASSWORD_FILE");
    if (!host || !port || !user || !name || !password_file) return nullptr;
    std::ifstream in(password_file);
    std::stringstream password;
    password << in.rdbuf();
    // A password file often ends in a line break, which would otherwise be sent as part of the
    // password: "abc\r\n" becomes "abc".
    std::string pw = password.str();
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    auto opened = Database::Open(std::string(user) + ":" + pw + "@tcp(" + host + ":" + port + ")/" +
                                 name + "?charset=utf8mb4&parseTime=True&loc=Local");
    return opened ? std::move(*opened) : nullptr;
  }();
  return db.get();
}

// Runs one whole transaction and returns false at the first step that fails, so true means that
// the commit succeeded too.
bool InsertOnce(Database& db, int64_t seq, bool returning) {
  const auto values = client_robot::bench::AlarmInsertValues(seq);
  auto tx = db.Begin();
  if (!tx) return false;
  if (returning) {
    auto rows = tx->Query(client_robot::alarm_store::InsertSql(true), values);
    if (!rows) return false;
    auto next = rows->Next();
    if (!next || !*next) return false;
    benchmark::DoNotOptimize(rows->Row()[0]);
    // The result is closed before the commit, since a MySQL connection takes no new command while
    // a result is still unread on it.
    if (!rows->Close()) return false;
  } else {
    auto r = tx->Execute(client_robot::alarm_store::InsertSql(false), values);
    if (!r) return false;
    benchmark::DoNotOptimize(r->last_insert_id);
  }
  return tx->Commit().has_value();
}

void BM_AlarmInsertTransaction(benchmark::State& state) {
  Database* db = SandboxDatabase();
  if (db == nullptr) {
    state.SkipWithError("no sandbox MariaDB (source the env file of scripts/db-sandbox.sh)");
    return;
  }
  const bool returning = state.range(0) != 0;
  int64_t seq = 1'000'000;
  for (int i = 0; i < 50; ++i) InsertOnce(*db, seq++, returning);  // warm up
  // Read after the warm-up, so that what the first inserts allocate stays out of the figure. The
  // warm-up used 1,000,000 to 1,000,049; the first counted insert has 1,000,050.
  const uint64_t before = client_robot::bench::CountedAllocations();
  int64_t inserts = 0;
  for (auto _ : state) {
    if (!InsertOnce(*db, seq++, returning)) {
      state.SkipWithError("insert failed");
      break;
    }
    ++inserts;
  }
  // Divides by the inserts that succeeded: 5 allocations over 1000 inserts give 0.005. The zero
  // case arises when the very first insert fails.
  state.counters["allocs_per_insert"] =
      inserts == 0
          ? 0.0
          : static_cast<double>(client_robot::bench::CountedAllocations() - before) / inserts;
}
BENCHMARK(BM_AlarmInsertTransaction)->Arg(0)->Arg(1)->ArgName("returning");

}  // namespace
