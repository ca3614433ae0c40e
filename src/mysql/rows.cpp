/*
 * Reads a result row by row and gives its connection back once reading stops. Next() fetches into
 * the shared State and calls Close() at the end or on an error; Close() ends the row set and
 * releases an owned connection to the pool, and the destructor then hands the State itself back.
 */
#include "mysql/pool.h"
#include "mysql/rows_state.h"

namespace client_robot::mysql {

namespace {
const std::vector<std::string> kNoColumns;
}  // namespace

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}

Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Rows old(std::move(*this));  // finished and recycled as it goes out of scope
    state_ = std::move(other.state_);
  }
  return *this;
}

Rows::~Rows() {
  if (!state_) return;
  (void)Close();
  Pool* pool = state_->pool;
  pool->RecycleRowsState(std::move(state_));
}

const std::vector<std::string>& Rows::Columns() const {
  return state_ ? state_->rows.names : kNoColumns;
}

Result<bool> Rows::Next() {
  if (!state_ || state_->closed) return false;
  auto next = state_->conn->NextRow(state_->rows);
  if (!next || !*next) {
    // At the end, or after an error, the connection goes back at once.
    auto closed = Close();
    // A read error takes precedence over one from closing.
    if (!next) return next;
    if (!closed) return std::unexpected(std::move(closed.error()));
  }
  return next;
}

std::span<const Cell> Rows::Row() const {
  if (!state_ || state_->closed) return {};
  return {state_->rows.cells.data(), state_->rows.column_count};
}

Result<void> Rows::Close() {
  if (!state_ || state_->closed) return {};
  // Set before FinishRows, so a later call, such as the destructor's, returns at once.
  state_->closed = true;
  auto result = state_->conn->FinishRows(state_->rows);
  state_->conn = nullptr;
  if (state_->owned) state_->pool->Release(std::move(state_->owned));
  return result;
}

}  // namespace client_robot::mysql
