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
    EXPECT_EQ(CaptureCommand({"echo", "a b;", "$HOME"}).value_or(""), "a b; $HOME\n");
    EXPECT_EQ(RunCommand({"no-such-program-here"}).error().text,
              "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(ProcessTest, ProgramPastItsLimitIsKilled) {
    for (const bool capture : {false, true}) {
        const auto started = std::chrono::steady_clock::now();
        const auto error = capture ? CaptureCommand({"sleep", "10"}, 1000ms).error() : RunCommand({"sleep", "10"}, 1000ms).error();
        EXPECT_EQ(error.text, "killed after 1 s");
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
    const std::vector<std::string> probe{
        "sh", "-c", "grep '^SigBlk' /proc/$$/status; ls -m /proc/$$/fd"};
    auto viaCapture = CaptureCommand(probe);
    auto viaBounded = CaptureBounded(probe);
    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    const std::string expected = "SigBlk:\t0000000000000000\n0, 1, 2\n";
    ASSERT_TRUE(viaCapture) << viaCapture.error().text;
    EXPECT_EQ(*viaCapture, expected);
    ASSERT_TRUE(viaBounded) << viaBounded.error().text;
    EXPECT_EQ(*viaBounded, expected);
}
