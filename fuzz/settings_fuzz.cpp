// The settings document (a JSON object of the settings' fields).

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "startup/settings.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Settings settings = DefaultSettings("/srv/robot");
  if (auto failure = DecodeSettings(fuzz::Text(data, size), settings)) fuzz::Touch(*failure);
  fuzz::Touch(settings.LogDir);
  fuzz::Touch(settings.LogFile);
  return 0;
}
