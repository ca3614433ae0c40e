#pragma once
// An element's name as the diagnostic log shows it: TYPE/ID, with control characters as
// \xHH escapes. The name comes from the command line: escaped, it cannot drive the
// terminal or forge a line.

#include <string>

#include "replay/replay_options.h"

namespace client_robot::replay {

std::string ShownName(const Element& element);

}  // namespace client_robot::replay
