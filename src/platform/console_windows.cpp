#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/console.h"

namespace client_robot::platform {
namespace {

bool WriteAll(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(text.size());
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool OpenMissingStandardStreams() {
  struct Stream {
    int fd;
    DWORD which;
    int flags;
  };
  const Stream streams[] = {{0, STD_INPUT_HANDLE, _O_RDONLY},
                            {1, STD_OUTPUT_HANDLE, _O_WRONLY},
                            {2, STD_ERROR_HANDLE, _O_WRONLY}};
  bool all_open = true;
  for (const Stream& stream : streams) {
    const HANDLE handle = GetStdHandle(stream.which);
    const bool no_handle = handle == nullptr || handle == INVALID_HANDLE_VALUE;
    if (_get_osfhandle(stream.fd) == -1) {
      // The lower numbers are open by now, so _open gives `fd` unless it is taken.
      const int null = _open("NUL", stream.flags | _O_BINARY);
      if (null < 0) {
        all_open = false;
        continue;
      }
      if (null != stream.fd) {
        const int moved = _dup2(null, stream.fd);
        _close(null);
        if (moved != 0) {
          all_open = false;
          continue;
        }
      }
    }
    if (no_handle) {
      SetStdHandle(stream.which, reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd)));
    }
  }
  return all_open;
}

bool WriteStdout(std::string_view text) { return WriteAll(STD_OUTPUT_HANDLE, text); }
bool WriteStderr(std::string_view text) { return WriteAll(STD_ERROR_HANDLE, text); }

}  // namespace client_robot::platform
