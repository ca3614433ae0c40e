#include <io.h>
#include <windows.h>

#include <cstdio>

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
    std::FILE* file;
    DWORD which;
    const char* mode;
  };
  const Stream streams[] = {{stdin, STD_INPUT_HANDLE, "rb"},
                            {stdout, STD_OUTPUT_HANDLE, "wb"},
                            {stderr, STD_ERROR_HANDLE, "wb"}};
  bool all_open = true;
  for (const Stream& stream : streams) {
    // _fileno gives -2 for a stream without a file; _get_osfhandle gives -2 for 0, 1
    // or 2 without a stream and -1 for a closed descriptor.
    const int fd = _fileno(stream.file);
    if ((fd < 0 || _get_osfhandle(fd) < 0) &&
        std::freopen("NUL", stream.mode, stream.file) == nullptr) {
      all_open = false;
      continue;
    }
    const HANDLE handle = GetStdHandle(stream.which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      const int reopened = _fileno(stream.file);
      if (reopened >= 0) {
        SetStdHandle(stream.which, reinterpret_cast<HANDLE>(_get_osfhandle(reopened)));
      }
    }
  }
  return all_open;
}

bool WriteStdout(std::string_view text) { return WriteAll(STD_OUTPUT_HANDLE, text); }
bool WriteStderr(std::string_view text) { return WriteAll(STD_ERROR_HANDLE, text); }

}  // namespace client_robot::platform
