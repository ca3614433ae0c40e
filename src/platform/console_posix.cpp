/*
 * Writes texts straight to the standard descriptors, without buffering, and fills closed ones with
 * the null device.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/console.h"

namespace client_robot::platform {
namespace {

// A write may take just part of the text, so the rest is sent again until none is left; an
// interrupted write is repeated.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool OpenMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so this takes `fd`.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) return false;
    // Should the null device land on another number, it is copied onto `fd` and the spare closed.
    if (null != fd) {
      const int moved = ::dup2(null, fd);
      ::close(null);
      if (moved != fd) return false;
    }
  }
  return true;
}

void PrepareStandardStreams() {}

bool WriteStdout(std::string_view text) { return WriteAll(STDOUT_FILENO, text); }
bool WriteStderr(std::string_view text) { return WriteAll(STDERR_FILENO, text); }

}  // namespace client_robot::platform
