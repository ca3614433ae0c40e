#pragma once
// Table column names derived from record field names: upper camel case with
// initialisms in capitals ("SpecificProblemID") becomes lower snake case
// ("specific_problem_id").

#include <string>
#include <string_view>

namespace client_robot::alarm_store {

// Rewrites each initialism with only its first letter a capital ("UID" -> "Uid"),
// then writes the name in lower snake case.
std::string ColumnName(std::string_view field_name);

}  // namespace client_robot::alarm_store
