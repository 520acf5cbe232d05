#pragma once
// Runs a program with an argument vector (never through a shell) under a time limit and an output
// cap, and returns what it wrote to standard output. A program that hangs or floods is killed,
// together with anything it started, and reported as such.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace virerud::platform {

struct CaptureLimits {
    std::chrono::milliseconds timeLimit{30'000};
    std::size_t maxOutput = 4u << 20;  // bytes of standard output
};

enum class CommandErrorKind {
    NotStarted,      // not found or could not be spawned
    Failed,          // ended with a non-zero status or by a signal
    TimedOut,        // killed at the time limit
    OutputTooLarge,  // killed when its output passed the cap
    System,          // pipe, poll or wait failed here
};

struct CommandError {
    CommandErrorKind kind;
    std::string text;        // "exit status 1", "time limit of 30000 ms reached", ...
    std::string errorOutput; // the program's standard error (its last 64 KiB), trimmed
};

std::expected<std::string, CommandError> CaptureBounded(const std::vector<std::string>& argv,
                                                        const CaptureLimits& limits = {});

}  // namespace virerud::platform
