// A command that hangs, floods, fails or is missing comes back as its own kind of error, quickly,
// and leaves nothing running behind it.

#include "platform/process/BoundedCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

using namespace std::chrono_literals;
using virerud::platform::CaptureBounded;
using virerud::platform::CaptureLimits;
using virerud::platform::CommandErrorKind;

namespace {

// One way to fail and the exact error expected for it. The text is compared whole, and errorOutput
// is what the program wrote to standard error, without its final newline.
struct FailureCase {
    const char* name;
    std::vector<std::string> argv;
    CaptureLimits limits;
    CommandErrorKind kind;
    std::string text;
    std::string errorOutput;
};

TEST(CaptureBounded, ReturnsStandardOutputOnly) {
    // The noise on standard error must not leak into the result, while the final newline of the
    // output is kept.
    auto got = CaptureBounded({"sh", "-c", "printf 'a\\nb\\n'; echo noise >&2"});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "a\nb\n");
}

TEST(CaptureBounded, FailuresCarryTheirKind) {
    // Empty limits mean the defaults. The program that closes its output shows that end of file is
    // not taken for an exit: the time limit still applies. The flood has a 10 s limit, so its size
    // must be what stops it.
    const FailureCase cases[] = {
        {"non-zero status keeps the program's own words",
         {"sh", "-c", "echo 'Failed to parse timestamp: x' >&2; exit 1"}, {}, CommandErrorKind::Failed, "exit status 1",
         "Failed to parse timestamp: x"},
        {"missing program", {"virerud-no-such-program"}, {}, CommandErrorKind::NotStarted,
         "exec: \"virerud-no-such-program\": executable file not found in $PATH", ""},
        {"hang", {"sleep", "30"}, {300ms, 1024}, CommandErrorKind::TimedOut, "time limit of 300 ms reached", ""},
        {"closes its output and keeps running", {"sh", "-c", "exec >&- 2>&-; sleep 30"}, {300ms, 1024},
         CommandErrorKind::TimedOut, "time limit of 300 ms reached", ""},
        {"flood", {"yes"}, {10s, 1u << 20}, CommandErrorKind::OutputTooLarge, "output larger than 1048576 bytes", ""},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto got = CaptureBounded(c.argv, c.limits);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name;
        EXPECT_EQ(got.error().text, c.text) << c.name;
        EXPECT_EQ(got.error().errorOutput, c.errorOutput) << c.name;
        // 5 s is far below the 30 s sleeps and the flood's 10 s limit, so passing means the
        // command was cut short.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    }
}

TEST(CaptureBounded, KillsWhatTheProgramStartedAtTheLimit) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/capture-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/late";
    // The child's own child would write the marker after 1 s if it survived the kill.
    auto got = CaptureBounded({"sh", "-c", "(sleep 1; touch " + marker + ") & sleep 30"}, {200ms, 1024});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CommandErrorKind::TimedOut);
    // The call returns after about 200 ms, so this wait ends near 1.7 s, well past the moment when
    // a surviving grandchild would have touched the marker.
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    ::rmdir(dir);
}

}  // namespace
