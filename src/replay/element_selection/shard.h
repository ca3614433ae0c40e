#pragma once
// Shards: N processes share the elements, each keeping those of its shard K. An element's
// shard is a hash of its comparison form (the server's form of its name, the same for
// every spelling) modulo N: it does not depend on the other elements or on their order,
// so an element keeps its shard when others are added, and the N shards over the same
// names or patterns take every element exactly once.

#include <cstdint>
#include <string_view>

#include "replay/option_values.h"
#include "replay/replay_options.h"

namespace client_robot::replay {

// "K/N", with 0 <= K < N <= kMaxShards.
Parsed<Shard> ParseShard(std::string_view text);

// The shard, of `count`, of the element whose comparison form is `form`: FNV-1a (64 bits)
// of the form's bytes, modulo `count`.
int ShardOf(std::string_view form, int count);

}  // namespace client_robot::replay
