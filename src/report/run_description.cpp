/*
 * Puts the way a run ended into text twice, as a fixed word for the JSON and as a phrase for
 * people; both follow from the kind, and a signal's phrase is the request text.
 */
#include "report/run_description.h"

namespace client_robot::report {

std::string RunEnding::Word() const {
  switch (kind) {
    case Kind::kUnknown: return "unknown";
    case Kind::kCount: return "count";
    case Kind::kDuration: return "duration";
    case Kind::kStages: return "stages";
    case Kind::kSignal: return "signal";
    case Kind::kCollision: return "collision";
    case Kind::kNothingToCopy: return "nothing_to_copy";
    case Kind::kStartFailed: return "start_failed";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind is not handled.
  return "unknown";
}

std::string RunEnding::Described() const {
  switch (kind) {
    case Kind::kUnknown: return "-";
    case Kind::kCount: return "the count (-count)";
    case Kind::kDuration: return "the duration (-duration)";
    case Kind::kStages: return "the end of the last stage (-stages)";
    // Returned as stored, so it is empty unless the request was filled in.
    case Kind::kSignal: return request;
    case Kind::kCollision: return "another process using the elements' numbers";
    case Kind::kNothingToCopy: return "no element having a template";
    case Kind::kStartFailed: return "a failed start";
  }
  return "-";
}

}  // namespace client_robot::report
