#include "replay/element_claim.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace client_robot::replay {
namespace {

// The lock's name, made by the server from the connection's own database and the
// element's comparison form.
constexpr std::string_view kLockName =
    "CONCAT('client_robot/', SHA1(CONCAT(LOWER(DATABASE()), '/', ?)))";
// Locks asked for in one statement.
constexpr size_t kLocksPerStatement = 500;

// Who holds the lock of `element` (comparison form `form`), as far as the server tells.
ElementTaken Holder(mysql::Transaction& tx, const Element& element, const std::string& form) {
  static const std::string sql = fmt::format(
      "SELECT IS_USED_LOCK({0}), (SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = "
      "IS_USED_LOCK({0}))",
      kLockName);
  // The name is made twice, so the form is given twice.
  ElementTaken taken{.element = element, .connection = std::nullopt, .host = {}};
  const std::array<mysql::Param, 2> params = {std::string_view(form), std::string_view(form)};
  auto rows = tx.Query(sql, params);
  if (!rows) return taken;
  if (auto next = rows->Next(); next && *next && rows->Row().size() == 2) {
    taken.connection = mysql::WholeNumber(rows->Row()[0]);
    if (const auto* host = std::get_if<std::string_view>(&rows->Row()[1])) taken.host = *host;
  }
  (void)rows->Close();
  return taken;
}

}  // namespace

std::string DescribeTaken(const ElementTaken& taken) {
  std::string holder;
  if (taken.connection) {
    holder = fmt::format("connection {}", *taken.connection);
    if (!taken.host.empty()) holder += " from " + taken.host;
  } else {
    holder = "a connection that has just ended";
  }
  return fmt::format(
      "element {}/{} is already being replayed into this database by another client_robot "
      "({}); nothing was inserted",
      taken.element.type, taken.element.id, holder);
}

void ElementClaim::KeepAlive() {
  if (held_.empty()) return;
  next_ %= held_.size();
  if (!held_[next_].Execute("DO 0")) {
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(next_));
  } else {
    ++next_;
  }
}

std::expected<ElementClaim, ElementTaken> ClaimElements(
    mysql::Database& db, const std::vector<SelectedElement>& elements) {
  std::vector<mysql::Transaction> connections;
  for (size_t first = 0; first < elements.size() || connections.empty();
       first += kLocksPerStatement) {
    if (first % ElementClaim::kLocksPerConnection == 0) {
      auto held = db.Begin();
      if (!held) return ElementClaim();
      connections.push_back(std::move(*held));
    }
    if (first >= elements.size()) break;
    mysql::Transaction& held = connections.back();
    const size_t end = std::min(elements.size(), first + kLocksPerStatement);
    std::string sql = "SELECT ";
    std::vector<mysql::Param> params;
    params.reserve(end - first);
    for (size_t e = first; e < end; ++e) {
      sql += fmt::format("{}GET_LOCK({}, 0)", e == first ? "" : ", ", kLockName);
      params.emplace_back(std::string_view(elements[e].form));
    }
    auto rows = held.Query(sql, params);
    if (!rows) return ElementClaim();
    auto next = rows->Next();
    if (!next || !*next || rows->Row().size() != end - first) return ElementClaim();
    std::optional<size_t> refused;
    for (size_t e = first; e < end; ++e) {
      // GET_LOCK's answer: 1 taken, 0 held by another, none when the server gave no number.
      const std::optional<int64_t> got = mysql::WholeNumber(rows->Row()[e - first]);
      if (!got) return ElementClaim();
      if (*got != 1 && !refused) refused = e;
    }
    if (auto closed = rows->Close(); !closed) return ElementClaim();
    if (refused)
      return std::unexpected(Holder(held, elements[*refused].element, elements[*refused].form));
  }
  return ElementClaim(std::move(connections));
}

}  // namespace client_robot::replay
