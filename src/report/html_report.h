#pragma once
// The report of a run as one self-contained HTML page (-report PATH), made from the summary
// document (report/summary_json.h) alone, so that a document kept from an old run, or one
// of another version, gives its report too. The page loads nothing: no script, style sheet,
// font or image beyond itself, and it says so to the browser (a content security policy
// that allows nothing to be fetched). A figure the document lacks is shown as a dash.

#include <expected>
#include <string>
#include <string_view>

namespace client_robot::report {

// The page for the summary document `document` (its JSON text); the error says why the
// text is not a JSON object.
std::expected<std::string, std::string> RenderHtmlReport(std::string_view document);

}  // namespace client_robot::report
