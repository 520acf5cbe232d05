#pragma once
// Starting and stopping the board's system services through sudo + systemctl.

#include "common/Result.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <functional>
#include <string>
#include <vector>

namespace virerud::control {

// Runs one command given as an argument vector and waits for it; replaceable in tests.
using CommandRunner = std::function<Result<>(const std::vector<std::string>& argv)>;

// The service name is a fixed text of the program, never taken from a request.
Result<> ManageSystemService(logger::LoggerSync& log, const CommandRunner& run, const std::string& service, bool enable);

}  // namespace virerud::control
