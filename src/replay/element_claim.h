#pragma once
// The claim a run lays on its elements at start, so that a second client_robot that would
// replay one of them into the same database stops before it inserts anything. Each
// element is a named lock of the server, held by a connection kept aside for the whole
// run: "client_robot/" followed by the SHA-1 (in hex) of the text "<database in lower
// case>/<comparison form>", the form being the server's own of the element's name under
// the table's collation, so that every spelling the server takes for the element names one
// lock. The locks are asked for in batches, a few hundred a statement, and spread over
// connections, a few thousand each: a server's GET_LOCK takes longer the more locks its
// connection holds (40,000 on one connection took four times as long as 20,000). The server gives
// the lock up when the connection ends, so a process that dies leaves nothing behind. A named lock
// belongs to one server (one node of a Galera cluster): a process on another node is not seen here;
// the collision watch finds it once both insert.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mysql/database.h"
#include "replay/element_selection/element_selection.h"
#include "replay/replay_options.h"

namespace client_robot::replay {

// Another connection holds an element's lock.
struct ElementTaken {
  Element element;
  std::optional<int64_t> connection;  // its connection id, when it still holds the lock
  std::string host;                   // its host:port, when the server shows it
};

// The message for a run refused so.
std::string DescribeTaken(const ElementTaken& taken);

// The held locks; the connection goes back to the pool (and the server frees the locks
// when it ends) with this object.
class ElementClaim {
 public:
  // The most locks one connection of the claim holds.
  static constexpr size_t kLocksPerConnection = 4000;

  ElementClaim() = default;
  explicit ElementClaim(std::vector<mysql::Transaction> held) : held_(std::move(held)) {}

  // False when the server would not lay the claim (named locks refused, the connection
  // lost): the run goes on unclaimed.
  bool Held() const { return !held_.empty(); }
  // A statement on one of the claim's connections, each in turn, so that the server does
  // not end them as idle (wait_timeout); a connection that has gone is let go, with its
  // part of the claim, without a message.
  void KeepAlive();

 private:
  std::vector<mysql::Transaction> held_;
  size_t next_ = 0;
};

// Claims `elements`, each with its comparison form, on a connection of `db` kept aside. A
// server that refuses named locks gives an unheld claim.
std::expected<ElementClaim, ElementTaken> ClaimElements(
    mysql::Database& db, const std::vector<SelectedElement>& elements);

}  // namespace client_robot::replay
