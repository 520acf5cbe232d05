/*
 * Checks how raw reader payloads become transaction records, card type texts and clock times. The
 * tests take sample byte payloads from the support helpers, run them through ParseTransaction or
 * ParseDateTime and compare the fields with values worked out by hand. Card type 9 selects the QR
 * layout, while the card payment sample carries type 5 and a different set of fields. Truncated
 * payloads and impossible dates have to come back as errors with a fault or a text, not as
 * half-filled records.
 */
#include "lib/paymentreader/Records.hpp"
#include "lib/paymentreader/ReaderTestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

namespace virerud::paymentreader {
namespace {

using namespace testing;

// mktime reads the fields in the process's own time zone, so the expected times follow the machine
// the test runs on, as the parsed ones must. It takes a pointer and may normalise the fields,
// hence the named copy.
std::chrono::system_clock::time_point Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm = LocalTm(year, month, day, hour, minute, second);
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(CardTypeText, EveryKnownCodeAndTheRest) {
    struct Case { std::int64_t code; const char* text; };
    // Codes 0 to 9 have names, and 65 and 77 are two separate entries far outside that run. 10 is
    // the first value past the run, and -1 shows that a negative code gets the same text as an
    // unknown positive one.
    for (const Case c : {Case{0, "Unknown"}, Case{1, "Luminos Prepaid Card"}, Case{2, "MANDIRI eMoney Card"},
                         Case{3, "BRI BRIZZI Card"}, Case{4, "BNI Tapcash Card"}, Case{5, "BCA FLAZZ Card"},
                         Case{6, "DKI JakCard"}, Case{7, "NOBU Card"}, Case{8, "MEGA MegaCash Card"},
                         Case{9, "QR Payment"}, Case{65, "A"}, Case{77, "Mifare"}, Case{10, "Invalid CardType"},
                         Case{255, "Invalid CardType"}, Case{-1, "Invalid CardType"}}) {
        EXPECT_EQ(CardType(c.code).String(), c.text) << c.code;
    }
}

TEST(TransactionLayout, CardPayment) {
    const Bytes payload = CardTransactionPayload(5000, 45000, 7);
    const auto t = ParseTransaction(payload);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    // Raw leaves out the first three payload bytes and holds the rest as lowercase hex, two
    // characters to a byte.
    EXPECT_EQ(t->Raw, ToHex(std::span(payload).subspan(3)));
    EXPECT_EQ(t->CardType, CardType(5));
    EXPECT_EQ(t->MID, "0102030405060708");
    EXPECT_EQ(t->TID, "0a0b0c0d");
    EXPECT_EQ(t->DateTime, Local(2025, 12, 14, 9, 15, 30));
    EXPECT_EQ(t->CardNumber, "6032980000001234");
    EXPECT_EQ(t->DeductAmount, 5000u);
    EXPECT_EQ(t->RemainBalance, 45000u);
    EXPECT_EQ(t->Counter, 7u);
    EXPECT_EQ(t->TransactionLog, "aabbcc");
    EXPECT_EQ(t->QRPaymentType, 0);
    // Fields that belong to the QR layout stay at their empty defaults for a card payment.
    EXPECT_TRUE(t->OrderId.empty() && t->TransactionId.empty() && t->RFU.empty());
}

TEST(TransactionLayout, QRPaymentSkipsByte86) {
    const Bytes payload = QRTransactionPayload();
    const auto t = ParseTransaction(payload);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_EQ(t->CardType.String(), "QR Payment");
    EXPECT_EQ(t->MID, "0102030405060708");
    EXPECT_EQ(t->QRPaymentType, 3);
    EXPECT_EQ(t->DeductAmount, 12000u);
    // The offsets chain: 22 bytes from 28 end at 50, where the 36 bytes of the next field begin
    // and run up to 86. Byte 86 is passed over, and RFU takes what follows from 87. Hex doubles
    // the lengths, so 22 bytes give 44 characters and 36 give 72.
    EXPECT_EQ(t->OrderId, ToHex(std::span(payload).subspan(28, 22)));
    EXPECT_EQ(t->OrderId.size(), 44u);
    EXPECT_EQ(t->TransactionId, ToHex(std::span(payload).subspan(50, 36)));
    EXPECT_EQ(t->TransactionId.size(), 72u);
    EXPECT_EQ(t->RFU, "f1f2");
    EXPECT_TRUE(t->CardNumber.empty() && t->TransactionLog.empty());
    EXPECT_EQ(t->RemainBalance, 0u);
    EXPECT_EQ(t->Counter, 0u);
}

TEST(TransactionLayout, PayloadShorterThanItsLayoutIsRefused) {
    Bytes card = CardTransactionPayload();
    card.resize(42);  // one byte short of the counter's end
    Bytes qr = QRTransactionPayload();
    qr.resize(86);  // card type 9 needs 87 bytes even with no RFU
    // The three-byte and the empty payload end before a full layout can be read, so the length has
    // to be checked before the fields are.
    for (const Bytes& payload : {card, qr, Bytes{0, 0, 0}, Bytes{}}) {
        const auto t = ParseTransaction(payload);
        ASSERT_FALSE(t.has_value()) << payload.size();
        EXPECT_EQ(t.error().fault, TransactionFault::TooShort);
        EXPECT_EQ(t.error().text, fmt::format("response too short ({} bytes)", payload.size()));
    }
    // 87 bytes is the shortest QR payload that is accepted, one more than the refused one above.
    Bytes exact = QRTransactionPayload();
    exact.resize(87);
    EXPECT_TRUE(ParseTransaction(exact).has_value());
}

TEST(DateTime, ParsedInLocalTimeAndValidated) {
    struct Case { Bytes bcd; const char* error; };
    // The seven BCD bytes are day, month, century, year, hour, minute and second, so 29 02 20 24
    // 23 59 59 is 29 February 2024, 23:59:59. A null error marks a date that must parse. Of
    // several bad fields the month is named first: seven zero bytes report the month, although day
    // and year are out of range too.
    const Case cases[] = {
        {{0x29, 0x02, 0x20, 0x24, 0x23, 0x59, 0x59}, nullptr},
        {{0x29, 0x02, 0x20, 0x25, 0x00, 0x00, 0x00}, "parsing time \"29022025000000\": day out of range"},
        {{0x01, 0x13, 0x20, 0x25, 0x00, 0x00, 0x00}, "parsing time \"01132025000000\": month out of range"},
        {{0x01, 0x01, 0x20, 0x25, 0x24, 0x00, 0x00}, "parsing time \"01012025240000\": hour out of range"},
        {{0x01, 0x01, 0x20, 0x25, 0x00, 0x60, 0x00}, "parsing time \"01012025006000\": minute out of range"},
        {{0x1a, 0x01, 0x20, 0x25, 0x00, 0x00, 0x00}, "parsing time \"1a012025000000\": invalid BCD digits"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "parsing time \"00000000000000\": month out of range"},
        // Years the clock cannot hold would overflow it.
        {{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "parsing time \"01010000000000\": year out of range"},
        {{0x31, 0x12, 0x99, 0x99, 0x23, 0x59, 0x59}, "parsing time \"31129999235959\": year out of range"},
    };
    for (const Case& c : cases) {
        const auto t = ParseDateTime(c.bcd);
        if (c.error == nullptr) {
            ASSERT_TRUE(t.has_value()) << t.error().text;
            EXPECT_EQ(*t, Local(2024, 2, 29, 23, 59, 59));
        } else {
            ASSERT_FALSE(t.has_value()) << c.error;
            EXPECT_EQ(t.error().text, c.error);
        }
    }
    // Day 32 in an otherwise complete payload: the date error must fail the whole transaction,
    // under its own fault and not as TooShort.
    Bytes payload = CardTransactionPayload(5000, 0, 0, {0x32, 0x12, 0x20, 0x25, 0x09, 0x15, 0x30});
    const auto t = ParseTransaction(payload);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().fault, TransactionFault::BadDateTime);
}

}  // namespace
}  // namespace virerud::paymentreader
