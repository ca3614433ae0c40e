#include "replay/element_selection/shard.h"

namespace client_robot::replay {

Parsed<Shard> ParseShard(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected("not K/N: no \"/\"");
  auto count = ParseWholeNumber(text.substr(slash + 1), 1, kMaxShards);
  if (!count) return std::unexpected("the shard count N: " + count.error());
  auto index = ParseWholeNumber(text.substr(0, slash), 0, *count - 1);
  if (!index) return std::unexpected("the shard K: " + index.error());
  return Shard{.index = static_cast<int>(*index), .count = static_cast<int>(*count)};
}

int ShardOf(std::string_view form, int count) {
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : form) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<int>(hash % static_cast<uint64_t>(count));
}

}  // namespace client_robot::replay
