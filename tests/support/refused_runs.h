#pragma once
// Command lines the program must refuse before it connects: each run through the real
// binary, pointed at a port whose connections the caller counts.

#include <span>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace client_robot::testing {

struct RefusedRun {
  std::vector<std::string> arguments;
  std::string error;  // how standard error begins
  bool usage = true;  // the usage text follows the error
};

// Runs each of `runs` against `db` on database port `port`: each ends with status 2, its
// standard error beginning with its error (followed by the usage text when it says so),
// nothing on standard output.
void ExpectRefused(const ScratchDatabase& db, int port, std::span<const RefusedRun> runs);

}  // namespace client_robot::testing
