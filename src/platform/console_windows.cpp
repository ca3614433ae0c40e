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

bool WriteStdout(std::string_view text) { return WriteAll(STD_OUTPUT_HANDLE, text); }
bool WriteStderr(std::string_view text) { return WriteAll(STD_ERROR_HANDLE, text); }

}  // namespace client_robot::platform
