/*
 * Checks the bytes a receipt writer builds up for the printer and the way it hands them over.
 * Commands append to a buffer, and Done passes that buffer to a sink, which here just records it.
 * Most cases compare the buffer directly, while the job tests look at what Done delivered or
 * returned. Refused text and QR content must leave the buffer as it was.
 */
#include "lib/escpos/Writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace virerud::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps what was sent, so a test can compare the exact job.
class RecordingSink final : public Sink {
public:
    // The vector belongs to the test and has to outlive the sink, which the writer owns.
    explicit RecordingSink(std::vector<Bytes>* jobs) : jobs_(jobs) {}
    Result<> Send(std::span<const std::uint8_t> job) override {
        // The span is just a view of the caller's bytes, so the job is copied to remain readable
        // after Send returns.
        jobs_->emplace_back(job.begin(), job.end());
        return {};
    }
    bool Connected() override { return true; }

private:
    std::vector<Bytes>* jobs_;
};

// The writer takes ownership of the sink, so tests keep their own pointer to the job list to see
// what was sent.
Writer TestWriter(std::vector<Bytes>* jobs) {
    return Writer(UsbAddress{.vid = 0x0416, .pid = 0x5011}, std::make_unique<RecordingSink>(jobs));
}

// Expected holds the complete buffer after apply, not just its end, because each case starts with
// an empty writer.
struct CommandCase {
    const char* name;
    std::function<void(Writer&)> apply;
    Bytes expected;
};

TEST(EscposWriter, EachCommandAppendsItsBytes) {
    // Margin and width go out as two bytes, low byte first. The figures fit a factor of 180 with
    // the fraction dropped: 0.23622 gives 42 (0x2A), 2.75591 gives 496 (0x01F0), 0.0055 gives 0.99
    // and so 0. Results outside 0 to 65535 are held at the nearer end. An unknown alignment word
    // adds no bytes at all.
    const CommandCase cases[] = {
        {"upside down on", [](Writer& w) { w.SetUpsideDown(true); }, {0x1B, 0x7B, 0x01}},
        {"upside down off", [](Writer& w) { w.SetUpsideDown(false); }, {0x1B, 0x7B, 0x00}},
        {"bold on", [](Writer& w) { w.SetBold(true); }, {0x1B, 0x45, 0x01}},
        {"bold off", [](Writer& w) { w.SetBold(false); }, {0x1B, 0x45, 0x00}},
        {"align left", [](Writer& w) { w.SetAlign("left"); }, {0x1B, 0x61, 0x00}},
        {"align center", [](Writer& w) { w.SetAlign("center"); }, {0x1B, 0x61, 0x01}},
        {"align right", [](Writer& w) { w.SetAlign("right"); }, {0x1B, 0x61, 0x02}},
        {"align middle is ignored", [](Writer& w) { w.SetAlign("middle"); }, {}},
        {"char code", [](Writer& w) { w.SetCharCode(0); }, {0x1B, 0x74, 0x00}},
        {"left margin", [](Writer& w) { w.SetLeftMargin(0.23622); }, {0x1D, 0x4C, 0x2A, 0x00}},
        {"area width", [](Writer& w) { w.SetAreaWidth(2.75591); }, {0x1D, 0x57, 0xF0, 0x01}},
        {"margin truncates", [](Writer& w) { w.SetLeftMargin(0.0055); }, {0x1D, 0x4C, 0x00, 0x00}},
        {"negative margin held at 0", [](Writer& w) { w.SetLeftMargin(-1); }, {0x1D, 0x4C, 0x00, 0x00}},
        {"huge width held at max", [](Writer& w) { w.SetAreaWidth(1000); }, {0x1D, 0x57, 0xFF, 0xFF}},
        {"new line", [](Writer& w) { w.NewLine(); }, {0x0A}},
        {"textln", [](Writer& w) { ASSERT_TRUE(w.Textln("Ab")); }, {'A', 'b', 0x0A}},
        {"textf", [](Writer& w) { ASSERT_TRUE(w.Textf("ID : %s/%d", "x", 7)); }, {'I', 'D', ' ', ':', ' ', 'x', '/', '7'}},
        {"print and feed", [](Writer& w) { w.Print(5); }, {0x1B, 0x64, 0x05}},
        {"cut", [](Writer& w) { w.Cut(); }, {0x1B, 0x6D}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> jobs;
        // A fresh writer per case keeps the bytes of one command out of the next comparison.
        Writer w = TestWriter(&jobs);
        c.apply(w);
        EXPECT_EQ(w.Bytes(), c.expected) << c.name;
    }
}

TEST(EscposWriter, UpsideDownFlagFollowsLastCall) {
    std::vector<Bytes> jobs;
    Writer w = TestWriter(&jobs);
    // The flag is false before any call, so a caller can read it without having set it.
    EXPECT_FALSE(w.UpsideDown());
    w.SetUpsideDown(true);
    EXPECT_TRUE(w.UpsideDown());
    w.SetUpsideDown(false);
    EXPECT_FALSE(w.UpsideDown());
}

TEST(EscposWriter, QrLengthBytesCountContentPlusThree) {
    std::vector<Bytes> jobs;
    Writer w = TestWriter(&jobs);
    ASSERT_TRUE(w.Qr(std::string(20, 'x'), 8));
    // Step 4 follows the 9 + 8 + 8 bytes of steps 1-3.
    const Bytes& b = w.Bytes();
    ASSERT_GT(b.size(), 30u);
    // The length covers the twenty characters plus the three bytes 0x31 0x50 0x30 behind it: 23,
    // or 0x17. The content itself starts after these eight bytes.
    EXPECT_EQ(Bytes(b.begin() + 25, b.begin() + 33), (Bytes{0x1D, 0x28, 0x6B, 0x17, 0x00, 0x31, 0x50, 0x30}));

    std::vector<Bytes> jobs2;
    Writer big = TestWriter(&jobs2);
    ASSERT_TRUE(big.Qr(std::string(300, 'q'), 5));  // 303 = 0x012F, low byte first
    // Step 4 starts at offset 25 and its three leading bytes come first, which puts the two length
    // bytes at 28 and 29.
    EXPECT_EQ(big.Bytes()[28], 0x2F);
    EXPECT_EQ(big.Bytes()[29], 0x01);
}

TEST(EscposWriter, QrTooLongForOneStoreCommandIsRefused) {
    std::vector<Bytes> jobs;
    Writer w = TestWriter(&jobs);
    EXPECT_FALSE(w.Qr(std::string(kMaxQrContent + 1, 'x'), 8));
    // The refusal has to come before steps 1 to 3 are appended; otherwise half a QR sequence would
    // remain in the buffer and reach the printer with the next job.
    EXPECT_TRUE(w.Bytes().empty());
}

TEST(EscposWriter, SmallJobIsSentWholeAndExactly) {
    std::vector<Bytes> jobs;
    Writer w = TestWriter(&jobs);
    w.SetUpsideDown(false);
    w.SetLeftMargin(0.23622);
    w.SetAreaWidth(2.75591);
    w.SetCharCode(0);
    w.SetAlign("center");
    w.SetBold(true);
    // The é takes two bytes in UTF-8 but a single one, 0x82, in the printer's code page, so the
    // text is converted before it is appended.
    ASSERT_TRUE(w.Textln("Café"));
    w.SetBold(false);
    ASSERT_TRUE(w.Qr("T-1", 8));  // QR bytes are not converted
    w.Print(5);
    w.Cut();
    // The commands above just fill the buffer; this call sends them as a single job.
    ASSERT_TRUE(w.Done());

    // Written out in full so that a change in order, length or value of any command shows up. The
    // store command counts 6 bytes: three of its own and the three of "T-1".
    const Bytes expected = {
        0x1B, 0x7B, 0x00,                                      // upside down off
        0x1D, 0x4C, 0x2A, 0x00,                                // left margin 42
        0x1D, 0x57, 0xF0, 0x01,                                // area width 496
        0x1B, 0x74, 0x00,                                      // code page 437
        0x1B, 0x61, 0x01,                                      // centre
        0x1B, 0x45, 0x01,                                      // bold
        'C',  'a',  'f',  0x82, 0x0A,                          // "Café" in CP437
        0x1B, 0x45, 0x00,                                      //
        0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00,  // model 2
        0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x08,        // module size 8
        0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33,        // level H
        0x1D, 0x28, 0x6B, 0x06, 0x00, 0x31, 0x50, 0x30,        // store 3 bytes
        'T',  '-',  '1',                                       //
        0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30,        // print symbol
        0x1B, 0x64, 0x05,                                      // print, feed 5
        0x1B, 0x6D,                                            // cut
    };
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], expected);
}

TEST(EscposWriter, TextOutsideCodePage437IsRefusedAndLeavesNothing) {
    struct Case {
        const char* text;
        bool ok;
        Bytes bytes;
    };
    const Case cases[] = {
        {"Rp 10.000", true, {'R', 'p', ' ', '1', '0', '.', '0', '0', '0'}},
        {"ÄÖÜ ñ £ ° ½", true, {0x8E, 0x99, 0x9A, ' ', 0xA4, ' ', 0x9C, ' ', 0xF8, ' ', 0xAB}},
        {"╔═╗ ░▒▓", true, {0xC9, 0xCD, 0xBB, ' ', 0xB0, 0xB1, 0xB2}},
        {"", true, {}},
        {"harga 5 €", false, {}},    // euro sign is not in the table
        {"plat 日本", false, {}},    // nor are CJK characters
        {"ok \xC3", false, {}},      // cut-off UTF-8 sequence
        {"bad \xFF byte", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> jobs;
        Writer w = TestWriter(&jobs);
        // Puts three bytes in the buffer first, so the test can see that refused text leaves
        // earlier commands in place.
        w.SetBold(true);
        Bytes before = w.Bytes();
        // Conversion is all or nothing: for "ok \xC3" the valid start is not kept and no line feed
        // follows. Accepted text ends with 0x0A, even when it is empty.
        auto r = w.Textln(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        Bytes expected = before;
        if (c.ok) {
            expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
            expected.push_back(0x0A);
        }
        EXPECT_EQ(w.Bytes(), expected) << c.text;
    }
}

TEST(EscposWriter, SinkErrorIsReturnedByDone) {
    // Built from an error instead of a sink. Commands are still accepted, so a caller can compose
    // the whole receipt and check for failure once, at Done.
    Writer w(UsbAddress{}, Error("no sink"));
    w.Cut();
    auto r = w.Done();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no sink");
}

}  // namespace
}  // namespace virerud::escpos
