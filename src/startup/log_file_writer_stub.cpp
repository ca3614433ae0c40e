// THROWAWAY: stands in for the log file writer until its branch is merged. Delete then.
#include <cstdint>
#include <string>

namespace client_robot {
void AttachLogFile(const std::string&, const std::string&) {}
void SetConsoleCopy(bool) {}
void SetRetentionDays(int64_t) {}
void SetMaxFileSize(int64_t) {}
}  // namespace client_robot
