/*
 * Takes one named server lock per element, all on one transaction's connection, and keeps that
 * transaction in ElementClaim so that the locks last. ClaimElements asks for them one after
 * another; a lock held elsewhere leads to Holder, whose findings DescribeTaken puts into the
 * message. A server that gives no usable answer leads to an unheld claim instead of a refusal.
 */
#include "replay/element_claim.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>
#include <variant>

namespace client_robot::replay {
namespace {

// The lock's name, made by the server from the connection's own database.
constexpr std::string_view kLockName =
    "CONCAT('client_robot/', SHA1(LOWER(CONCAT(DATABASE(), '/', ?, '/', ?))))";

// The first value of the only row of `sql` run with the element's type and id.
mysql::Result<std::vector<std::string>> Ask(mysql::Transaction& tx, const std::string& sql,
                                            const Element& element) {
  const std::array<mysql::Param, 2> params = {std::string_view(element.type),
                                              std::string_view(element.id)};
  auto rows = tx.Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> values;
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  // Without a row the result stays empty, which ClaimElements tells by its size.
  if (*next) {
    for (const mysql::Cell& cell : rows->Row()) {
      // Numbers and texts both become strings, so the caller can compare with "1" whichever way
      // the server sends it.
      if (const auto* number = std::get_if<int64_t>(&cell)) {
        values.push_back(std::to_string(*number));
      } else if (const auto* text = std::get_if<std::string_view>(&cell)) {
        values.emplace_back(*text);
      } else {
        // A cell of any other kind becomes an empty string, which ClaimElements takes as no
        // answer.
        values.emplace_back();
      }
    }
  }
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return values;
}

// Who holds `element`'s lock, as far as the server tells.
ElementTaken Holder(mysql::Transaction& tx, const Element& element) {
  static const std::string sql = fmt::format(
      "SELECT IS_USED_LOCK({0}), (SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = "
      "IS_USED_LOCK({0}))",
      kLockName);
  // The name is made twice, so the values are given twice.
  ElementTaken taken{.element = element, .connection = std::nullopt, .host = {}};
  const std::array<mysql::Param, 4> params = {
      std::string_view(element.type), std::string_view(element.id), std::string_view(element.type),
      std::string_view(element.id)};
  auto rows = tx.Query(sql, params);
  // The element counts as taken whatever happens here; a failed query just leaves the holder's
  // details blank.
  if (!rows) return taken;
  if (auto next = rows->Next(); next && *next && rows->Row().size() == 2) {
    if (const auto* id = std::get_if<int64_t>(&rows->Row()[0])) taken.connection = *id;
    if (const auto* text = std::get_if<std::string_view>(&rows->Row()[0])) {
      int64_t id = 0;
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
      // Taken only when the whole text is a number: "12x" leaves the connection unset.
      if (error == std::errc() && end == text->data() + text->size()) taken.connection = id;
    }
    // The server hides other accounts' connections from a user without the PROCESS privilege, so
    // the host can stay empty while the connection is known.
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
  // Once reset, Held turns false and later calls do nothing.
  if (held_ && !held_->Execute("DO 0")) held_.reset();
}

std::expected<ElementClaim, ElementTaken> ClaimElements(mysql::Database& db,
                                                        const std::vector<Element>& elements) {
  auto held = db.Begin();
  if (!held) return ElementClaim();
  // The timeout of 0 makes GET_LOCK return at once: 1 when the lock was got, 0 when another
  // connection has it.
  static const std::string lock = fmt::format("SELECT GET_LOCK({}, 0)", kLockName);
  for (const Element& element : elements) {
    auto got = Ask(*held, lock, element);
    // One element without an answer leaves the whole claim unheld.
    if (!got || got->size() != 1 || (*got)[0].empty()) return ElementClaim();
    // An element listed twice gets 1 again, as a connection's own lock does not block it.
    if ((*got)[0] == "1") continue;
    return std::unexpected(Holder(*held, element));
  }
  return ElementClaim(std::move(*held));
}

}  // namespace client_robot::replay
