/*
 * Cuts the reader's response payloads into hex texts, big-endian numbers and local times, each at
 * a fixed offset. ParseTransaction checks the size itself and picks one of two layouts by the card
 * type byte; the other parsers and helpers index straight into the span and rely on their caller
 * for its length. No state is kept between calls.
 */
#include "lib/paymentreader/Records.hpp"

#include "common/LocalTime.hpp"
#include "lib/logger/GoFormat.hpp"

#include <ctime>

namespace virerud::paymentreader {

namespace {

// Expects a month from 1 to 12, since it indexes the table. February has 28 days in 1900 but 29 in
// 2000 and 2024.
int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The range must lie inside the payload, as subspan does not check it.
std::string Hex(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t size) {
    return ToHex(payload.subspan(offset, size));
}

}  // namespace

std::string StatusText(std::span<const std::uint8_t> payload) {
    // first() must not be asked for more bytes than there are, so a shorter payload is taken
    // whole.
    return ToHex(payload.first(std::min(payload.size(), kStatusSize)));
}

// Needs at least four bytes. Each is widened before its shift, because a byte promoted to int
// could run into the sign bit. 00 00 27 10 gives 10000.
std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

InitializeInfo ParseInitialize(std::span<const std::uint8_t> payload) {
    return {Hex(payload, 3, 8), Hex(payload, 11, 4)};
}

CardInfo ParseCardInfo(std::span<const std::uint8_t> payload) {
    return {CardType(payload[3]), Hex(payload, 4, 8), BigEndian32(payload.subspan(12, 4))};
}

Result<std::chrono::system_clock::time_point> ParseDateTime(std::span<const std::uint8_t> bcd) {
    // Two digits per byte: 07 03 20 25 14 05 09 becomes "07032025140509", 7 March 2025 at
    // 14:05:09.
    const std::string text = ToHex(bcd.first(7));
    // A half-byte of A to F is no decimal digit: stoi would throw on "A2" and quietly read "2A" as
    // 2.
    for (const char c : text)
        if (c < '0' || c > '9') return Fail(logger::Sprintf("parsing time %q: invalid BCD digits", text));
    const auto num = [&](std::size_t at, std::size_t len) { return std::stoi(text.substr(at, len)); };
    const int day = num(0, 2), month = num(2, 2), year = num(4, 4);
    const int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
    const char* fault = nullptr;
    // The month is tested before the day because DaysInMonth indexes its table with it.
    if (month < 1 || month > 12) fault = "month out of range";
    else if (day < 1 || day > DaysInMonth(year, month)) fault = "day out of range";
    else if (hour > 23) fault = "hour out of range";
    else if (minute > 59) fault = "minute out of range";
    else if (second > 59) fault = "second out of range";
    // The clock counts nanoseconds in 64 bits: a year outside about 1678-2262 would overflow it.
    else if (year < 1678 || year > 2261) fault = "year out of range";
    if (fault != nullptr) return Fail(logger::Sprintf("parsing time %q: %s", text, fault));

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Negative means it is not known whether daylight saving applies; zero would claim standard
    // time.
    tm.tm_isdst = -1;
    const std::time_t t = common::LocalToTime(tm);
    return std::chrono::system_clock::from_time_t(t);
}

std::expected<Transaction, TransactionError> ParseTransaction(std::span<const std::uint8_t> payload) {
    const auto tooShort = [&] {
        return std::unexpected(TransactionError{TransactionFault::TooShort,
                                                logger::Sprintf("response too short (%d bytes)", payload.size())});
    };
    // Byte 3 decides the size needed, so it must exist before it is read.
    if (payload.size() < 4) return tooShort();
    const CardType type(payload[3]);
    // These sizes make every fixed offset below valid; at exactly that size the open-ended tail is
    // empty.
    const std::size_t need = type == QRPaymentCard ? kQRTransactionSize : kCardTransactionSize;
    if (payload.size() < need) return tooShort();

    auto when = ParseDateTime(payload.subspan(16, 7));
    if (!when) return std::unexpected(TransactionError{TransactionFault::BadDateTime, when.error().text});

    Transaction t;
    // Raw leaves out the three status bytes and starts with the card type.
    t.Raw = ToHex(payload.subspan(3));
    t.CardType = type;
    t.MID = Hex(payload, 4, 8);
    t.TID = Hex(payload, 12, 4);
    t.DateTime = *when;
    if (type == QRPaymentCard) {
        t.QRPaymentType = payload[23];
        t.DeductAmount = BigEndian32(payload.subspan(24, 4));
        t.OrderId = Hex(payload, 28, 22);
        t.TransactionId = Hex(payload, 50, 36);
        t.RFU = ToHex(payload.subspan(87));  // byte 86 is not read
    } else {
        t.CardNumber = Hex(payload, 23, 8);
        t.DeductAmount = BigEndian32(payload.subspan(31, 4));
        t.RemainBalance = BigEndian32(payload.subspan(35, 4));
        t.Counter = BigEndian32(payload.subspan(39, 4));
        t.TransactionLog = ToHex(payload.subspan(43));
    }
    return t;
}

}  // namespace virerud::paymentreader
