#pragma once
// ZIP archives of rotated log files.

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace client_robot {

// Writes a new ZIP archive at `archive` (never replacing an existing file) holding
// `file` as its single deflate-compressed entry, named as the file without
// directories and carrying the file's modification time (in the local time that
// platform::ToLocalTime gives, as the archive's name) and permissions.
platform::Failure ArchiveFile(const std::filesystem::path& file,
                              const std::filesystem::path& archive);

}  // namespace client_robot
