/*
 * Runs a database handle on top of a connection pool: opening it parses the description, sets up
 * TLS when asked for, and proves the server reachable before the handle is given out. Queries and
 * transactions move the connection they started on out of the pool's hands into a state object,
 * which then backs the returned handle. Plain statements leave the connection where it was. The
 * server version and the key-returning flag sit beside the pool and are filled in during opening,
 * after the first query has succeeded.
 */
#include "mysql/database.h"

#include "mysql/pipeline.h"
#include "mysql/pool.h"
#include "mysql/rows_state.h"
#include "mysql/sql_trace.h"
#include "mysql/transaction_state.h"

namespace client_robot::mysql {

struct Database::State {
  State(ParsedDescription settings, std::unique_ptr<TlsContext> tls)
      : pool(std::move(settings), std::move(tls)) {}

  Pool pool;
  std::string server_version;
  bool key_returning_inserts = false;
};

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State type.
Database::~Database() = default;

namespace {

// Traces the failure under the caller's source location and hands the same error back, so each
// failing step of Open can return it directly.
Error FailOpen(Error error, const std::source_location& site) {
  Tracer().ErrorMessage(site, "failed to initialize database, got error " + error.text());
  return error;
}

Result<std::string> ReadServerVersion(Database& db) {
  auto rows = db.Query("SELECT VERSION()");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  // An empty result, a row of more than one cell and a cell that holds no text all end in the same
  // error.
  if (!*next || rows->Row().size() != 1 ||
      !std::holds_alternative<std::string_view>(rows->Row()[0])) {
    return std::unexpected(Error("the server gave no version text"));
  }
  // The cell is only a view, so the text is copied before the rows are closed.
  std::string version(std::get<std::string_view>(rows->Row()[0]));
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return version;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(std::string_view description,
                                                 std::source_location site) {
  auto settings = ParseDescription(description);
  if (!settings) return std::unexpected(FailOpen(std::move(settings.error()), site));

  // Stays null when TLS is disabled. It is built before the settings are moved into the pool,
  // since it reads the mode and CA path from them.
  std::unique_ptr<TlsContext> tls;
  if (settings->tls_mode != TlsMode::kDisabled) {
    auto context = TlsContext::Create(settings->tls_mode, settings->tls_ca);
    if (!context) return std::unexpected(FailOpen(std::move(context.error()), site));
    tls = std::move(*context);
  }
  auto db =
      std::make_unique<Database>(std::make_unique<State>(std::move(*settings), std::move(tls)));
  // Goes through Query, so the pool must already exist; until this returns, the version is empty
  // and the flag false.
  auto version = ReadServerVersion(*db);
  if (!version) return std::unexpected(FailOpen(std::move(version.error()), site));
  db->state_->server_version = std::move(*version);
  db->state_->key_returning_inserts = SupportsKeyReturningInserts(db->state_->server_version);

  auto ping =
      db->state_->pool.WithAttempts([](std::unique_ptr<Connection>& conn) { return conn->Ping(); });
  if (!ping) return std::unexpected(FailOpen(std::move(ping.error()), site));
  return db;
}

Result<Rows> Database::Query(std::string_view sql, std::span<const Param> params) {
  Pool& pool = state_->pool;
  auto rows = pool.TakeRowsState();
  auto started = pool.WithAttempts([&](std::unique_ptr<Connection>& conn) -> Result<void> {
    auto s = conn->StartQuery(sql, params, rows->rows);
    if (!s) return s;
    // Reached only once the query has started. A failed start leaves the connection with the
    // pool's callback argument and the row state without one.
    rows->owned = std::move(conn);
    return {};
  });
  if (!started) {
    pool.RecycleRowsState(std::move(rows));
    return std::unexpected(std::move(started.error()));
  }
  rows->conn = rows->owned.get();
  rows->closed = false;
  return Rows(std::move(rows));
}

Result<ExecResult> Database::Execute(std::string_view sql, std::span<const Param> params) {
  auto ok = state_->pool.WithAttempts([&](std::unique_ptr<Connection>& conn) {
    // Without values the SQL goes out as text; with values it is prepared, executed once and
    // closed, as no kept preparation is requested.
    return params.empty() ? conn->ExecText(sql) : conn->ExecPrepared(sql, params);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return ExecResult{static_cast<int64_t>(ok->affected_rows),
                    static_cast<int64_t>(ok->last_insert_id)};
}

Result<Transaction> Database::Begin() {
  Pool& pool = state_->pool;
  auto tx = pool.TakeTransactionState();
  auto begun = pool.WithAttempts([&](std::unique_ptr<Connection>& conn) -> Result<void> {
    auto ok = conn->ExecText("START TRANSACTION");
    if (!ok) return std::unexpected(std::move(ok.error()));
    // The transaction keeps this connection, because its later statements must run in the session
    // that began it.
    tx->conn = std::move(conn);
    return {};
  });
  if (!begun) {
    pool.RecycleTransactionState(std::move(tx));
    return std::unexpected(std::move(begun.error()));
  }
  tx->done = false;
  return Transaction(std::move(tx));
}

std::unique_ptr<Pipeline> Database::StartPipeline(std::string sql, size_t depth) {
  return std::make_unique<Pipeline>(state_->pool, std::move(sql), depth);
}

const std::string& Database::ServerVersion() const { return state_->server_version; }

bool Database::KeyReturningInserts() const { return state_->key_returning_inserts; }

// Overrides what Open derived from the version text. The flag is a plain bool, so callers must not
// change it while another thread reads it.
void Database::SetKeyReturningInserts(bool on) { state_->key_returning_inserts = on; }

void Database::SetMaxIdleConnections(size_t count) { state_->pool.SetMaxIdle(count); }

uint64_t Database::ConnectionsOpened() const { return state_->pool.OpenedCount(); }

void Database::SetConnectionOpenedObserver(std::function<void()> observer) {
  state_->pool.SetOpenedObserver(std::move(observer));
}

}  // namespace client_robot::mysql
