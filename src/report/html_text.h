#pragma once
// Text from a summary document made safe to place in an HTML page: names and reasons come
// from outside (element names, server messages), so every one goes through here.

#include <string>
#include <string_view>

namespace client_robot::report {

// `text` with & < > " ' as character references and control characters other than tab and
// line ends as U+FFFD, fit for element content and quoted attribute values alike.
std::string EscapeHtml(std::string_view text);

}  // namespace client_robot::report
