#pragma once
// -unique-alarm-ids: a copy's alarm_id is its template's followed by "-" and the copy's
// alarm_seq, within the column's width.

#include <cstdint>
#include <optional>
#include <string>

#include "alarm_store/column_width.h"

namespace client_robot::replay {

// Appends "-" and `seq` to `alarm_id` (the template's), first shortening the template's
// part so that the whole fits `width` (characters, or bytes for a binary column) when
// given; the number is never shortened, so a width narrower than it leaves no template
// part and the number whole. A character is never cut apart. Allocates nothing once
// `alarm_id` has room.
void AppendCopyNumber(std::string& alarm_id, int64_t seq,
                      const std::optional<alarm_store::ColumnWidth>& width);

}  // namespace client_robot::replay
