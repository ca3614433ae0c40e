// The connection description: user:password@network(address)/database?options.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "mysql/connection_settings.h"

using namespace client_robot;

// Parses the input as one description and reads every byte of the refusal's text or, when
// accepted, of the decoded user, address, database and location.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = mysql::ParseDescription(fuzz::Text(data, size));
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
