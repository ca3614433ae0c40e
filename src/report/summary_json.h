#pragma once
// The summary as one JSON document (-summary-json PATH), for a machine reader; the schema
// is in the manual, and "version" grows when a field changes its meaning or goes away.
// Durations are in seconds, rates in copies per second; a figure the run does not have is
// null. The document is written whole to a temporary file beside PATH, then renamed over
// it, so that a reader finds the old document or the new one, never a part.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "report/run_description.h"

namespace client_robot::report {

inline constexpr int kSummaryJsonVersion = 2;

std::string RenderSummaryJson(const RunReport& report);
// The same text in pieces, in order, each given to `write` (a piece is gone once it
// returns): without the whole document held at once, nor its lists of elements.
using SummaryJsonSink = std::function<void(std::string_view)>;
void RenderSummaryJsonTo(const RunReport& report, const SummaryJsonSink& write);

// The temporary file the document is written to first: PATH with ".tmp" added.
std::string SummaryJsonScratchPath(const std::string& path);

// Whether the temporary file can be made beside `path` (made and removed again); the
// error is the whole reason.
std::expected<void, std::string> CheckSummaryJsonPath(const std::string& path);

// Writes `document` to `path` as above; the error is the whole reason.
std::expected<void, std::string> WriteSummaryJson(const std::string& path,
                                                  const std::string& document);
// The same for the document of `report`, written in pieces as RenderSummaryJsonTo makes them.
std::expected<void, std::string> WriteSummaryJson(const std::string& path, const RunReport& report);

}  // namespace client_robot::report
