/*
 * Checks the byte layout of reader requests and responses without a line or a running reader.
 * Requests are built and compared byte for byte. Responses go the other way: the support header
 * frames a payload, and the code under test splits it or scans received bytes for its end.
 */
#include "lib/paymentreader/Frame.hpp"
#include "lib/paymentreader/ReaderTestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace virerud::paymentreader {
namespace {

using testing::LocalTm;

TEST(RequestFrame, CommandsWithoutDataAreSevenBytes) {
    // Length 0x0003 counts EF 01 and the command byte, not itself or the LRC. The last byte XORs
    // what follows 0x02: 00^03^EF^01^05 = E8.
    EXPECT_EQ(*BuildRequest(Command::GetLastTransaction, {}), (Bytes{0x02, 0x00, 0x03, 0xEF, 0x01, 0x05, 0xE8}));
    EXPECT_EQ(*BuildRequest(Command::CancelDeductCorrection, {}), (Bytes{0x02, 0x00, 0x03, 0xEF, 0x01, 0x04, 0xE9}));
}

TEST(RequestFrame, DateTimeIsDayMonthYearTimeInBcd) {
    const auto bcd = BcdDateTime(LocalTm(2025, 12, 14, 9, 15, 30));
    EXPECT_EQ(Bytes(bcd.begin(), bcd.end()), (Bytes{0x14, 0x12, 0x20, 0x25, 0x09, 0x15, 0x30}));
    // Single digits must keep their leading zero: day 2 is 0x02 and hour 0 is 0x00.
    const auto early = BcdDateTime(LocalTm(2026, 1, 2, 0, 4, 5));
    EXPECT_EQ(Bytes(early.begin(), early.end()), (Bytes{0x02, 0x01, 0x20, 0x26, 0x00, 0x04, 0x05}));
}

TEST(RequestFrame, CheckBalanceAndDeductCarryTimeAmountAndWait) {
    const std::tm when = LocalTm(2025, 12, 14, 9, 15, 30);
    const Bytes balance = *BuildRequest(Command::CheckBalance, CheckBalanceData(when, 5));
    // Length 0x0C is 12: three command bytes, seven of time and two of wait value. The start byte
    // is left out because the LRC does not cover it.
    const Bytes balanceBody{0x00, 0x0C, 0xEF, 0x01, 0x02, 0x14, 0x12, 0x20, 0x25, 0x09, 0x15, 0x30, 0x00, 0x05};
    Bytes expected{0x02};
    expected.insert(expected.end(), balanceBody.begin(), balanceBody.end());
    expected.push_back(Lrc(balanceBody));
    EXPECT_EQ(balance, expected);

    const Bytes deduct = *BuildRequest(Command::Deduct, DeductData(when, 70000, 1));
    // 70000 is 0x00011170, so an amount cut to 16 bits would fail here. The length is 3 + 7 + 4 +
    // 2 = 16.
    const Bytes deductBody{0x00, 0x10, 0xEF, 0x01, 0x03, 0x14, 0x12, 0x20, 0x25, 0x09,
                           0x15, 0x30, 0x00, 0x01, 0x11, 0x70, 0x00, 0x01};
    expected = {0x02};
    expected.insert(expected.end(), deductBody.begin(), deductBody.end());
    expected.push_back(Lrc(deductBody));
    EXPECT_EQ(deduct, expected);
}

TEST(RequestFrame, InitializeCarriesTheKeyAndLogsItMasked) {
    const Bytes key{0xA1, 0xB2, 0xC3, 0xD4};
    // Four key bytes make the length 7. In the log the first six bytes stay readable; the key and
    // LRC, five bytes, become ten stars.
    const Bytes frame = *BuildRequest(Command::Initialize, key);
    EXPECT_EQ(frame, (Bytes{0x02, 0x00, 0x07, 0xEF, 0x01, 0x01, 0xA1, 0xB2, 0xC3, 0xD4,
                            static_cast<std::uint8_t>(0x00 ^ 0x07 ^ 0xEF ^ 0x01 ^ 0x01 ^ 0xA1 ^ 0xB2 ^ 0xC3 ^ 0xD4)}));
    // The LRC is starred too: it is derived from the key.
    EXPECT_EQ(SendLogHex(Command::Initialize, frame), "020007ef0101**********");
    EXPECT_EQ(SendLogHex(Command::GetLastTransaction, *BuildRequest(Command::GetLastTransaction, {})),
              "020003ef0105e8");
}

TEST(ResponseFrame, SplitsCodeAndPayload) {
    const Bytes frame = testing::ResponseFrame(0x00, {0x00, 0x00, 0x00, 0x42});
    const auto r = SplitResponse(frame);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->resp, 0);
    EXPECT_EQ(r->payload, (Bytes{0x00, 0x00, 0x00, 0x42}));
}

TEST(ResponseFrame, BadChecksumNamesReceivedThenComputed) {
    Bytes frame = testing::ResponseFrame(0x00, {0x00, 0x00, 0x00});
    // The right LRC here is 4, from the length byte alone, so 0xFF is sure to mismatch.
    const std::uint8_t computed = frame.back();
    frame.back() = 0xFF;
    const auto r = SplitResponse(frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, fmt::format("invalid LRC (255 != {})", computed));
}

TEST(ResponseFrame, TooShortFramesAreErrorsNotReads) {
    // Start byte, two length bytes, code and LRC need five bytes, so one and four are both too
    // few.
    for (const Bytes& frame : {Bytes{0x02}, Bytes{0x02, 0x00, 0x01, 0x01}}) {
        const auto r = SplitResponse(frame);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, fmt::format("response too short ({} bytes)", frame.size()));
    }
    // Five bytes: a response code and an empty payload.
    const auto empty = SplitResponse(testing::ResponseFrame(0x02, {}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->resp, 2);
    EXPECT_TRUE(empty->payload.empty());
}

TEST(ResponseFrame, ScanByDeclaredLength) {
    const Bytes frame = testing::ResponseFrame(0, testing::CardInfoPayload(5, 1000));
    Bytes badLrc(frame.begin(), frame.end() - 1);
    badLrc.push_back(static_cast<std::uint8_t>(frame.back() ^ 1));
    Bytes two = frame;
    testing::Append(two, frame);
    struct Case {
        const char* name;
        Bytes received;
        FrameProgress progress;
        std::size_t length;
    };
    // The length stays 0 unless a frame is complete. For two frames it is 21, not 42, so the first
    // can be cut off. The wrong-start row has a correct LRC (00^01^00 = 01), so the start byte
    // alone must reject it. Length 0x1000 is refused after three bytes, without waiting for the
    // rest.
    const Case cases[] = {
        {"nothing yet", {}, FrameProgress::Incomplete, 0},
        {"start and half the length", {0x02, 0x00}, FrameProgress::Incomplete, 0},
        {"all but the LRC", Bytes(frame.begin(), frame.end() - 1), FrameProgress::Incomplete, 0},
        {"whole", frame, FrameProgress::Complete, frame.size()},
        {"two back to back", two, FrameProgress::Complete, frame.size()},
        {"bad LRC", badLrc, FrameProgress::NotAFrame, 0},
        {"wrong start byte", {0x7E, 0x00, 0x01, 0x00, 0x01}, FrameProgress::NotAFrame, 0},
        {"length too small", {0x02, 0x00, 0x00, 0x00}, FrameProgress::NotAFrame, 0},
        {"length beyond any answer", {0x02, 0x10, 0x00}, FrameProgress::NotAFrame, 0},
    };
    for (const Case& c : cases) {
        const FrameScan scan = ScanResponse(c.received);
        EXPECT_EQ(scan.progress, c.progress) << c.name;
        EXPECT_EQ(scan.length, c.length) << c.name;
    }
}

}  // namespace
}  // namespace virerud::paymentreader
