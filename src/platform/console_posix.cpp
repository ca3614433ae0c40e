#include <errno.h>
#include <unistd.h>

#include "platform/console.h"

namespace client_robot::platform {
namespace {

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

void PrepareStandardStreams() {}

bool WriteStdout(std::string_view text) { return WriteAll(STDOUT_FILENO, text); }
bool WriteStderr(std::string_view text) { return WriteAll(STDERR_FILENO, text); }

}  // namespace client_robot::platform
