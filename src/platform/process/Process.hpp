#pragma once
// Runs a program with an argument vector (never through a shell) and waits for it.

#include "common/Result.hpp"

#include <string>
#include <vector>

namespace virerud::platform {

// Runs argv[0] (looked up in PATH) with the arguments; success only when it exits with status 0.
// Failures read like "exit status 1" or "exec: \"sudo\": executable file not found in $PATH".
Result<> RunCommand(const std::vector<std::string>& argv);

// Same, and returns what the program wrote to standard output.
Result<std::string> CaptureCommand(const std::vector<std::string>& argv);

}  // namespace virerud::platform
