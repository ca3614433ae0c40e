#pragma once
// Text from outside (an element's name from the command line, a server's message) as the
// terminal and the log show it: control characters become \xHH escapes, so that the text
// cannot drive the terminal or forge a line.

#include <string>
#include <string_view>

namespace client_robot {

std::string PrintableText(std::string_view text);

}  // namespace client_robot
