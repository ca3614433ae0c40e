/*
 * File operations over POSIX calls: bounded reads of standard input and regular files, status,
 * appending, directory creation and renames. Both readers pass a read callback to ReadBounded,
 * which enforces the size limit and repeats interrupted reads. An AppendFile owns one descriptor,
 * with -1 meaning none, and moving it leaves the source at -1 so that the descriptor is closed
 * once. Failures come back as text built from errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/bounded_read.h"
#include "platform/files.h"

namespace client_robot::platform {
namespace {

// Gives texts such as "open a.log: Permission denied". The error is passed as a value, since the
// calls made while building the text may change errno.
std::string ErrnoText(std::string_view what, const std::filesystem::path& path, int error) {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": ";
  text += std::strerror(error);
  return text;
}

// What a file of mode `mode` is, for refusals.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

}  // namespace

std::expected<std::string, std::string> ReadStandardInput(size_t max_size) {
  // The input's length is not known beforehand, so 4096 is just a first guess. With a `max_size`
  // of 10000 the buffer grows from 4097 to 8194 to 10001 bytes; filling the last one means the
  // input is too large.
  return ReadBounded(4096, max_size, [](char* buffer, size_t size) {
    return static_cast<long long>(::read(STDIN_FILENO, buffer, size));
  });
}

std::expected<std::string, std::string> ReadRegularFile(const std::filesystem::path& path,
                                                        size_t max_size) {
  // Checked before opening: opening a FIFO would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(KindOf(st.st_mode)));
  // Non-blocking, in case the path was replaced by a FIFO in between; checked again on
  // what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  std::string failure;
  // Examines the opened descriptor rather than the path, so the type and size belong to the file
  // that will be read. From here failures are collected in `failure` instead of returned, so that
  // each branch reaches the close below.
  if (::fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    failure = KindOf(st.st_mode);
  } else if (static_cast<uint64_t>(st.st_size) > max_size) {
    failure = TooLarge(max_size);
  } else {
    auto read =
        ReadBounded(static_cast<size_t>(st.st_size), max_size, [fd](char* buffer, size_t size) {
          return static_cast<long long>(::read(fd, buffer, size));
        });
    if (read) {
      content = std::move(*read);
    } else {
      failure = std::move(read.error());
    }
  }
  ::close(fd);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return content;
}

std::optional<FileStatus> StatFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{.size = static_cast<int64_t>(st.st_size),
                    .modified = st.st_mtime,
                    .mode = static_cast<uint32_t>(st.st_mode)};
}

Failure CreateDirectories(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::filesystem::path partial;
  // Makes each prefix in turn: "logs/a/b" gives "logs", "logs/a", "logs/a/b". One that exists is
  // no failure.
  for (const auto& element : path) {
    partial /= element;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoText("mkdir", partial, errno);
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the full path must prove
  // to be a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoText("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoText("mkdir", path, ENOTDIR);
  return std::nullopt;
}

AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

std::optional<AppendFile> AppendFile::Open(const std::filesystem::path& path,
                                           std::string* failure) {
  // O_APPEND puts each write at the file's current end, even when others append too; O_CLOEXEC
  // keeps the descriptor from programs started by exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (failure) *failure = ErrnoText("open", path, errno);
    return std::nullopt;
  }
  return AppendFile(fd);
}

// Continues after partial writes. On failure, earlier parts of `data` may already be in the file.
Failure AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + std::strerror(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Failure AppendFile::Sync() {
  if (::fsync(handle_) != 0) return std::string("fsync: ") + std::strerror(errno);
  return std::nullopt;
}

void AppendFile::Close() {
  if (handle_ >= 0) {
    ::close(handle_);
    handle_ = -1;
  }
}

MoveOutcome MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::string* failure) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return MoveOutcome::kMoved;
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // The file system cannot rename without replacing: a hard link never replaces.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return MoveOutcome::kMoved;
    }
    // The link's own error replaces the rename's, so an existing target is reported as
    // kTargetExists on this path too.
    error = errno;
  }
  if (error == EEXIST) return MoveOutcome::kTargetExists;
  if (failure) *failure = ErrnoText("rename", from, error);
  return MoveOutcome::kFailed;
}

Failure MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both paths must be on the same file system; rename does not copy across.
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return ErrnoText("rename", from, errno);
}

}  // namespace client_robot::platform
