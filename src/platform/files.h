#pragma once
// The file operations the program needs: reading a small regular file whole, and what
// the log file writer needs: status, appending with an explicit flush to disk, moving
// without replacing, and directory creation.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace client_robot::platform {

// Text of what went wrong; empty optional on success.
using Failure = std::optional<std::string>;

struct FileStatus {
  int64_t size = 0;
  std::time_t modified = 0;  // last modification
  uint32_t mode = 0;         // type and permission bits as the platform reports them
};

// Status of the file at `path`, following links; empty when it does not exist or
// cannot be examined.
std::optional<FileStatus> StatFile(const std::filesystem::path& path);

// The content of the regular file at `path` (links followed) when it holds at most
// `max_size` bytes. Anything else is refused without waiting on it and without reading
// more than `max_size` + 1 bytes: a directory, a device, a FIFO, a socket, a larger
// file. The failure's text names the reason but not the path.
std::expected<std::string, std::string> ReadRegularFile(const std::filesystem::path& path,
                                                        size_t max_size);

// Everything on standard input up to its end, when it is at most `max_size` bytes.
std::expected<std::string, std::string> ReadStandardInput(size_t max_size);

// Creates `path` and its missing parents (permissions 0755 where the platform has them).
Failure CreateDirectories(const std::filesystem::path& path);

// A file opened for appending. Move-only; closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` read-write for appending, creating it (permissions 0666 where the
  // platform has them) when it does not exist.
  static std::optional<AppendFile> Open(const std::filesystem::path& path, std::string* failure);

  bool is_open() const { return handle_ >= 0; }
  // Writes all of `data`.
  Failure Write(std::string_view data);
  // Forces the file's contents to disk.
  Failure Sync();
  void Close();

 private:
  explicit AppendFile(int handle) : handle_(handle) {}
  int handle_ = -1;
};

enum class MoveOutcome { kMoved, kTargetExists, kFailed };

// Renames `from` to `to` unless `to` already exists; never replaces a file.
MoveOutcome MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::string* failure);

// Renames `from` to `to`, replacing a file there in one step: a reader of `to` finds the
// old file or the new one, never neither. (Not named ReplaceFile: windows.h defines that.)
Failure MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace client_robot::platform
