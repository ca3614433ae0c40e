// The connection description: user:password@network(address)/database?options.

#include <cstddef>
#include <cstdint>

#include "database/connection_settings.h"
#include "fuzz_support.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = db::ParseDescription(fuzz::Text(data, size));
  if (!parsed) {
    fuzz::Touch(parsed.error().text());
    return 0;
  }
  fuzz::Touch(parsed->user);
  fuzz::Touch(parsed->address);
  fuzz::Touch(parsed->database);
  fuzz::Touch(parsed->location);
  return 0;
}
