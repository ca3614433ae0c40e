/*
 * The same file operations over the Windows C runtime and the Win32 API. Reads go through C
 * descriptors and ReadBounded, while opening for append and renaming use Win32 directly, for
 * sharing modes and replacement rules. Hence two kinds of error text: errno for runtime calls,
 * GetLastError for Win32 calls. An AppendFile owns one C descriptor, with -1 meaning none, and
 * moving it leaves the source at -1.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/bounded_read.h"
#include "platform/files.h"

namespace client_robot::platform {
namespace {

// For failures of C runtime calls, which report through errno; Win32 error codes are numbered
// differently and need WindowsErrorText.
std::string ErrnoText(std::string_view what, const std::filesystem::path& path, int error) {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": ";
  text += std::strerror(error);
  return text;
}

const char* KindOf(unsigned short mode) {
  if ((mode & _S_IFMT) == _S_IFDIR) return "is a directory";
  if ((mode & _S_IFMT) == _S_IFCHR) return "is a device, not a regular file";
  return "is not a regular file";
}

// The system category turns a Win32 error code into the system's own message.
std::string WindowsErrorText(std::string_view what, const std::filesystem::path& path,
                             DWORD error) {
  return std::string(what) + " " + path.string() + ": " +
         std::error_code(static_cast<int>(error), std::system_category()).message();
}

}  // namespace

// Binary mode must be set before the first read: text mode would turn "\r\n" into "\n" and take a
// Ctrl-Z byte as the end of the input.
std::expected<std::string, std::string> ReadStandardInput(size_t max_size) {
  ::_setmode(0, _O_BINARY);
  // The runtime's read returns an int, so one call asks for at most 0x7fffffff bytes; ReadBounded
  // calls again for the rest.
  return ReadBounded(4096, max_size, [](char* buffer, size_t size) {
    return static_cast<long long>(
        ::_read(0, buffer, static_cast<unsigned>(std::min<size_t>(size, 0x7fffffff))));
  });
}

std::expected<std::string, std::string> ReadRegularFile(const std::filesystem::path& path,
                                                        size_t max_size) {
  // Checked before opening: a device or a pipe could make the read wait.
  struct _stat64 st {};
  if (::_wstat64(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return std::unexpected(std::string(KindOf(st.st_mode)));
  const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  std::string failure;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // Checks again on the open descriptor, since the path may have come to name something else after
  // the first check. The handle's type must be a disk file as well. Failures are collected so that
  // the descriptor is closed on each branch.
  if (::_fstat64(fd, &st) != 0) {
    failure = std::strerror(errno);
  } else if ((st.st_mode & _S_IFMT) != _S_IFREG || ::GetFileType(handle) != FILE_TYPE_DISK) {
    failure = "is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > max_size) {
    failure = TooLarge(max_size);
  } else {
    auto read =
        ReadBounded(static_cast<size_t>(st.st_size), max_size, [fd](char* buffer, size_t size) {
          return static_cast<long long>(
              ::_read(fd, buffer, static_cast<unsigned>(std::min<size_t>(size, 0x7fffffff))));
        });
    if (read) {
      content = std::move(*read);
    } else {
      failure = std::move(read.error());
    }
  }
  ::_close(fd);
  // An empty `failure` means success, so an empty file returns empty content, not an error.
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return content;
}

std::optional<FileStatus> StatFile(const std::filesystem::path& path) {
  struct _stat64 st {};
  if (::_wstat64(path.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{.size = static_cast<int64_t>(st.st_size),
                    .modified = static_cast<std::time_t>(st.st_mtime),
                    .mode = static_cast<uint32_t>(st.st_mode)};
}

Failure CreateDirectories(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  // Parents are made as well, and a directory that already exists sets no error. The error code is
  // therefore what decides, not the returned bool, which is false in that case too.
  std::filesystem::create_directories(path, error);
  if (error) return "mkdir " + path.string() + ": " + error.message();
  return std::nullopt;
}

AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak.
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

std::optional<AppendFile> AppendFile::Open(const std::filesystem::path& path,
                                           std::string* failure) {
  // Shared for reading, writing and deletion, as a POSIX file is: a viewer may hold the
  // log open, and the file may be renamed or removed while open. FILE_APPEND_DATA
  // without FILE_WRITE_DATA makes every write land at the end, as O_APPEND does.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (failure) *failure = WindowsErrorText("open", path, ::GetLastError());
    return std::nullopt;
  }
  // On success the descriptor takes the handle over, and closing it closes both. On failure the
  // handle is still ours and must be closed here.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    if (failure) *failure = ErrnoText("open", path, errno);
    return std::nullopt;
  }
  return AppendFile(fd);
}

Failure AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    // Keeps each request within the int that the call returns: 2.5 GiB goes out as 1 GiB, 1 GiB
    // and 0.5 GiB.
    const unsigned chunk =
        data.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned>(data.size());
    const int n = ::_write(handle_, data.data(), chunk);
    if (n < 0) return std::string("write: ") + std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Failure AppendFile::Sync() {
  // Has the system write its buffers for this file to disk; Write alone does not wait for that.
  if (::_commit(handle_) != 0) return std::string("commit: ") + std::strerror(errno);
  return std::nullopt;
}

void AppendFile::Close() {
  if (handle_ >= 0) {
    ::_close(handle_);
    // Marks the file as closed, so a later Close or the destructor does nothing.
    handle_ = -1;
  }
}

MoveOutcome MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::string* failure) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is never replaced.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return MoveOutcome::kMoved;
  // Read at once, because later system calls may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return MoveOutcome::kTargetExists;
  }
  // A file open elsewhere without sharing deletion (ERROR_SHARING_VIOLATION) cannot be
  // renamed: the caller keeps writing to it and tries again later.
  if (failure) *failure = WindowsErrorText("rename", from, error);
  return MoveOutcome::kFailed;
}

Failure MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Copying is not allowed by these flags, so a move to another volume fails rather than turning
  // into a copy and delete.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::nullopt;
  return WindowsErrorText("rename", from, ::GetLastError());
}

}  // namespace client_robot::platform
