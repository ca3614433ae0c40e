// The command line: the input split at NUL bytes into the arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "startup/command_line.h"

using namespace client_robot;

// Passes the pieces to the parser as arguments, then reads every byte of the settings path, the
// message and the input quoted whole.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  std::vector<std::string> arguments;
  size_t start = 0;
  // The bound includes the size, so a closing NUL still yields a last empty argument, and empty
  // input yields one.
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  const CommandLine line = ParseCommandLine("./client_robot", arguments, "conf/client_robot.json");
  fuzz::Touch(line.settings_path);
  fuzz::Touch(line.message);
  fuzz::Touch(QuoteText(input));
  return 0;
}
