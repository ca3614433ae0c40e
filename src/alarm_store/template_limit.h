#pragma once
// How many template alarms of an element the replay reads.

namespace client_robot::alarm_store {

// The template limit of the replay unless told otherwise.
inline constexpr int kDefaultTemplateLimit = 5;

}  // namespace client_robot::alarm_store
