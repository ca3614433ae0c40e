#pragma once
// A list of elements (-elements-from): one TYPE/ID or pattern a line. Blank lines and
// lines that begin with "#" are left out; a line's end ("\n" or "\r\n") is not part of
// its name, but any other character is, spaces included, as on the command line.

#include <string_view>
#include <vector>

#include "replay/option_values.h"
#include "replay/replay_options.h"

namespace client_robot::replay {

// The entries of `text`; a bad line gives "line N: <reason>".
Parsed<std::vector<Element>> ParseElementList(std::string_view text);

}  // namespace client_robot::replay
