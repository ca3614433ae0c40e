#include <fcntl.h>
#include <io.h>
#include <stdio.h>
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

void EnableVirtualTerminal(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  // Fails for what is not a console (a file, a pipe), and on consoles before Windows 10.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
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

void PrepareStandardStreams() {
  // Writes here go straight to the handles, but whatever uses the C streams (a library's
  // message, the tests' capture) must not turn "\n" into "\r\n" either.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  EnableVirtualTerminal(STD_OUTPUT_HANDLE);
  EnableVirtualTerminal(STD_ERROR_HANDLE);
}

bool WriteStdout(std::string_view text) { return WriteAll(STD_OUTPUT_HANDLE, text); }
bool WriteStderr(std::string_view text) { return WriteAll(STD_ERROR_HANDLE, text); }

}  // namespace client_robot::platform
