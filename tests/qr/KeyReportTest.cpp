// Key reports to codes: the tables with and without shift, and when a code counts as finished.

#include "qr/CodeAssembler.hpp"
#include "qr/KeyMap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace virerud::qr {
namespace {

using namespace std::chrono_literals;

// Builds an eight-byte keyboard report with the modifier bits in byte 0 and the key code in byte
// 2. Code 0 means no key is down.
std::array<std::uint8_t, 8> Key(std::uint8_t code, std::uint8_t modifier = 0) { return {modifier, 0, code, 0, 0, 0, 0, 0}; }

struct Typed {
    std::string finished;  // empty: nothing finished
    // One entry for each key-down; the key-ups are checked on the spot and not recorded.
    std::vector<ReportOutcome> outcomes;
};

// Feeds key-down reports 10 ms apart, each followed by its key-up, then waits the quiet time
// plus one tick and takes what is finished.
Typed Type(CodeAssembler& a, Clock::time_point& now, std::vector<std::array<std::uint8_t, 8>> keys) {
    Typed t;
    for (const auto& k : keys) {
        // Time is passed in and not measured, so the tests never sleep and the gaps are exact.
        now += 10ms;
        t.outcomes.push_back(a.Add(k, now).outcome);
        EXPECT_EQ(a.Add(Key(0), now).outcome, ReportOutcome::Ignored);
    }
    // The quiet time is 300 ms and has to be exceeded, so 301 ms is the first whole millisecond
    // that finishes a code.
    now += 301ms;
    t.finished = a.TakeFinished(now).value_or("");
    return t;
}

TEST(KeyReport, TablesAndIgnoredKeys) {
    using O = ReportOutcome;
    struct Case {
        const char* name;
        std::vector<std::array<std::uint8_t, 8>> keys;
        std::string finished;
        std::vector<O> outcomes;
    };
    // Codes follow the USB keyboard table: 4 is a, 29 is z, 30 is 1 and 39 is 0. Shift is modifier
    // 0x02 or 0x20. Every row adds at least three keys, because a code of two characters would not
    // be delivered.
    const std::vector<Case> cases = {
        {"plain letters are lower case", {Key(4), Key(5), Key(30)}, "ab1", {O::Added, O::Added, O::Added}},
        {"left shift", {Key(4, 0x02), Key(5, 0x02), Key(30, 0x02)}, "AB!", {O::Added, O::Added, O::Added}},
        {"right shift", {Key(29, 0x20), Key(31, 0x20), Key(56, 0x20)}, "Z@?", {O::Added, O::Added, O::Added}},
        {"other modifiers are not shift", {Key(4, 0x01), Key(39, 0x04), Key(56, 0x40)}, "a0/", {O::Added, O::Added, O::Added}},
        {"Enter adds nothing", {Key(4), Key(40), Key(5), Key(6)}, "abc", {O::Added, O::Ignored, O::Added, O::Added}},
        {"unknown code is skipped", {Key(4), Key(100), Key(5), Key(6)}, "abc", {O::Added, O::UnknownKey, O::Added, O::Added}},
        {"text keys by name, no shifted form", {Key(41, 0x02), Key(42), Key(43), Key(44)}, "EscBSpTab ",
         {O::Added, O::Added, O::Added, O::Added}},
        {"symbols", {Key(45), Key(49), Key(50), Key(53), Key(50, 0x02), Key(53, 0x02), Key(52, 0x02)}, "-\\#`~~\"",
         {O::Added, O::Added, O::Added, O::Added, O::Added, O::Added, O::Added}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodeAssembler a;
        Clock::time_point now{};
        Typed t = Type(a, now, c.keys);
        EXPECT_EQ(t.finished, c.finished);
        EXPECT_EQ(t.outcomes, c.outcomes);
    }
}

TEST(KeyReport, OnlyByteTwoIsRead) {
    CodeAssembler a;
    Clock::time_point now{};
    // Bytes 1 and 3 to 7 hold valid key codes, yet byte 2 is 0, so the report counts as a key-up.
    EXPECT_EQ(a.Add(std::array<std::uint8_t, 8>{0, 4, 0, 5, 6, 7, 8, 9}, now).outcome, ReportOutcome::Ignored);
    EXPECT_EQ(a.Add(std::array<std::uint8_t, 2>{0, 4}, now).outcome, ReportOutcome::Ignored);  // too short
    // Three bytes are the shortest report that reaches byte 2. The 9 in byte 1 is passed over and
    // only the 4 is added.
    EXPECT_EQ(a.Add(std::array<std::uint8_t, 3>{0, 9, 4}, now).outcome, ReportOutcome::Added);
    EXPECT_EQ(a.size(), 1u);
}

TEST(KeyReport, FragmentOfTwoStaysAsPrefix) {
    CodeAssembler a;
    Clock::time_point now{};
    // Two characters are too few for a code. They are neither delivered nor thrown away, and they
    // set no deadline, so nobody is woken for them.
    EXPECT_EQ(Type(a, now, {Key(4), Key(5)}).finished, "");
    EXPECT_FALSE(a.Deadline().has_value());
    now += 10s;
    // Even after 10 s the kept "ab" goes in front of the next keys, so three more give a code of
    // five.
    EXPECT_EQ(Type(a, now, {Key(6), Key(7), Key(8)}).finished, "abcde");
}

TEST(KeyReport, FinishedOnlyAfterMoreThanTheQuietTime) {
    CodeAssembler a;
    Clock::time_point now{};
    for (std::uint8_t k : {4, 5, 6}) a.Add(Key(k), now);
    // Exactly 300 ms of quiet is not yet enough.
    EXPECT_EQ(a.TakeFinished(now + 300ms), std::nullopt);
    ASSERT_TRUE(a.Deadline().has_value());
    EXPECT_GT(*a.Deadline(), now + 300ms);
    // A caller that sleeps until the deadline must find the code ready at that very moment, or it
    // would wake for nothing.
    EXPECT_EQ(a.TakeFinished(*a.Deadline()), "abc");
    EXPECT_EQ(a.TakeFinished(now + 10s), std::nullopt);  // delivered once
}

TEST(KeyReport, SlowScannerDeliversOneCode) {
    // 30 characters 50 ms apart, checked every 5 ms as they arrive: one code, complete.
    CodeAssembler a;
    const Clock::time_point start{};
    std::vector<std::string> delivered;
    std::string expected;
    for (int i = 0; i < 30; ++i) {
        // The keys span 1450 ms, far more than the quiet time, but each gap is only 50 ms. The
        // code stays whole because the quiet time runs from the latest key and not from the first.
        const auto at = start + i * 50ms;
        // After z the keys start again at a: i = 26 gives code 4 once more, so the expected text
        // ends in "abcd".
        a.Add(Key(static_cast<std::uint8_t>(4 + i % 26)), at);
        expected += static_cast<char>('a' + i % 26);
        for (auto t = at; t < at + 50ms; t += 5ms)
            if (auto code = a.TakeFinished(t)) delivered.push_back(*code);
    }
    // The last key comes at 1450 ms, so the code is due just after 1750 ms, within this extra
    // second of checks.
    for (auto t = start + 30 * 50ms; t < start + 30 * 50ms + 1s; t += 5ms)
        if (auto code = a.TakeFinished(t)) delivered.push_back(*code);
    EXPECT_EQ(delivered, std::vector<std::string>{expected});
}

TEST(KeyReport, OverlongCodeIsDroppedAndTheNextOneWorks) {
    CodeAssembler a(AssemblerLimits{300ms, 4096});
    Clock::time_point now{};
    std::vector<ReportOutcome> seen;
    for (int i = 0; i < 10000; ++i) {
        now += 1ms;
        auto o = a.Add(Key(4), now).outcome;
        // Only changes of outcome are kept, so 10000 reports shrink to three entries: added while
        // there is room, overflowed when it runs out, and dropped from then on.
        if (seen.empty() || seen.back() != o) seen.push_back(o);
        ASSERT_LE(a.size(), 4096u);
    }
    EXPECT_EQ(seen, (std::vector{ReportOutcome::Added, ReportOutcome::Overflowed, ReportOutcome::Dropped}));
    // The quiet time ends the dropping but delivers nothing: the first 4096 characters of an
    // overlong code must not pass for a complete one.
    EXPECT_EQ(a.TakeFinished(now + 301ms), std::nullopt);
    EXPECT_FALSE(a.Deadline().has_value());
    now += 1s;
    EXPECT_EQ(Type(a, now, {Key(4), Key(5), Key(6)}).finished, "abc");
}

}  // namespace
}  // namespace virerud::qr
