#include "replay/unique_alarm_id.h"

#include <charconv>

namespace client_robot::replay {
namespace {

// The length in bytes of the first `characters` UTF-8 characters of `text` (all of it when
// it has fewer). A byte that continues a character belongs to the one before it.
size_t LeadingCharacters(const std::string& text, int64_t characters) {
  int64_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == characters) return i;
  }
  return text.size();
}

}  // namespace

void AppendCopyNumber(std::string& alarm_id, int64_t seq,
                      const std::optional<alarm_store::ColumnWidth>& width) {
  char number[21];
  const char* const end = std::to_chars(number, number + sizeof number, seq).ptr;
  const auto number_length = static_cast<int64_t>(end - number);
  if (width) {
    const int64_t room = width->limit - 1 - number_length;
    const int64_t kept = room < 0 ? 0 : room;
    if (width->in_bytes) {
      if (static_cast<int64_t>(alarm_id.size()) > kept) {
        alarm_id.resize(static_cast<size_t>(kept));
      }
    } else {
      alarm_id.resize(LeadingCharacters(alarm_id, kept));
    }
  }
  alarm_id.push_back('-');
  alarm_id.append(number, static_cast<size_t>(end - number));
}

}  // namespace client_robot::replay
