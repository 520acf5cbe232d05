// Commands run with an argument vector and a time limit.

#include "platform/process/Process.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace virerud::platform;
using namespace std::chrono_literals;

TEST(ProcessTest, StatusOutputAndMissingProgram) {
    EXPECT_TRUE(RunCommand({"true"}));
    EXPECT_EQ(RunCommand({"false"}).error().text, "exit status 1");
    // No shell is involved: the semicolon and $HOME reach echo as plain text, and echo joins its
    // two arguments with a space.
    EXPECT_EQ(CaptureCommand({"echo", "a b;", "$HOME"}).value_or(""), "a b; $HOME\n");
    EXPECT_EQ(RunCommand({"no-such-program-here"}).error().text,
              "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(ProcessTest, ProgramPastItsLimitIsKilled) {
    // Both ways of running a command must keep the limit and word the error alike, with 1000 ms
    // shown as "1 s".
    for (const bool capture : {false, true}) {
        const auto started = std::chrono::steady_clock::now();
        const auto error = capture ? CaptureCommand({"sleep", "10"}, 1000ms).error() : RunCommand({"sleep", "10"}, 1000ms).error();
        EXPECT_EQ(error.text, "killed after 1 s");
        // The sleep alone would take 10 s, so finishing within 5 s shows that it was killed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}
