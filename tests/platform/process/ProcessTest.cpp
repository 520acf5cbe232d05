// Commands run with an argument vector and a time limit.

#include "platform/process/Process.hpp"

#include "platform/process/BoundedCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

using namespace virerud::platform;
using virerud::platform::CaptureBounded;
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

// A child gets neither the controller's blocked stop signals nor any of its descriptors, even
// one opened without close-on-exec, from either way of running a command.
TEST(ProcessTest, ChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // The mask is read by the spawned program itself; the descriptors by a program the shell
    // starts, listing the shell's.
    const std::vector<std::string> mask{"grep", "^SigBlk", "/proc/self/status"};
    const std::vector<std::string> fds{"sh", "-c", "ls -m /proc/$$/fd"};
    auto maskCaptured = CaptureCommand(mask);
    auto maskBounded = CaptureBounded(mask);
    auto fdsCaptured = CaptureCommand(fds);
    auto fdsBounded = CaptureBounded(fds);
    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(maskCaptured) << maskCaptured.error().text;
    EXPECT_EQ(*maskCaptured, "SigBlk:\t0000000000000000\n");
    ASSERT_TRUE(maskBounded) << maskBounded.error().text;
    EXPECT_EQ(*maskBounded, "SigBlk:\t0000000000000000\n");
    ASSERT_TRUE(fdsCaptured) << fdsCaptured.error().text;
    EXPECT_EQ(*fdsCaptured, "0, 1, 2\n");
    ASSERT_TRUE(fdsBounded) << fdsBounded.error().text;
    EXPECT_EQ(*fdsBounded, "0, 1, 2\n");
}
