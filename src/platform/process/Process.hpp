#pragma once
// Runs a program with an argument vector (never through a shell) and waits for it, at most for
// a time limit: a program still running then is killed.

#include "common/Result.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace virerud::platform {

inline constexpr std::chrono::milliseconds kDefaultCommandLimit{60'000};

// Runs argv[0] (looked up in PATH) with the arguments; success only when it exits with status 0.
// Failures read like "exit status 1", "exec: \"sudo\": executable file not found in $PATH" or
// "killed after 60 s".
Result<> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kDefaultCommandLimit);

// Same, and returns what the program wrote to standard output.
Result<std::string> CaptureCommand(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit = kDefaultCommandLimit);

}  // namespace virerud::platform
