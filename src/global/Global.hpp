#pragma once
// Process-wide values, set once by the program entry before any task starts and only read
// afterwards.

#include <string>
#include <string_view>

namespace virerud::global {

const std::string& GlobalGateID();
const std::string& GlobalLogPath();     // "./log_files"
const std::string& GlobalSTILogPath();  // "./log_STI"

// Called once by the program entry (and by tests) before the values are read.
void SetGlobalGateID(std::string gateId);

}  // namespace virerud::global
