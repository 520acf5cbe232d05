/*
 * Builds the request frames for the card reader and checks and takes apart its responses.
 * CheckBalanceData and DeductData make the data part, which BuildRequest wraps in start byte,
 * length, command code and LRC. On the way back ScanResponse judges whether a growing buffer
 * starts with a whole frame, and SplitResponse separates one frame into response code and payload.
 * Nothing here keeps state between calls.
 */
#include "lib/paymentreader/Frame.hpp"

#include "lib/logger/GoFormat.hpp"

#include <fmt/format.h>

namespace virerud::paymentreader {

namespace {

constexpr std::uint8_t kStart = 0x02;
constexpr std::size_t kHeader = 6;  // start, length, command code
// Start, two length bytes, response code and LRC, which is a response with an empty payload.
constexpr std::size_t kMinResponse = 5;

// Most significant byte first: 258 in 2 bytes goes out as 01 02. Bits above the given width are
// cut off, so the width must fit the value.
void PutBig(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Holds for 0 to 99: 25 becomes 2 << 4 | 5, that is 0x25.
std::uint8_t Bcd(int twoDigits) { return static_cast<std::uint8_t>((twoDigits / 10) << 4 | (twoDigits % 10)); }

}  // namespace

std::array<std::uint8_t, 3> CommandCode(Command command) {
    switch (command) {
    case Command::Initialize: return {0xEF, 0x01, 0x01};
    case Command::CheckBalance: return {0xEF, 0x01, 0x02};
    case Command::Deduct: return {0xEF, 0x01, 0x03};
    case Command::CancelDeductCorrection: return {0xEF, 0x01, 0x04};
    case Command::GetLastTransaction: return {0xEF, 0x01, 0x05};
    }
    return {0, 0, 0};
}

std::uint8_t Lrc(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (const std::uint8_t b : bytes) x ^= b;
    return x;
}

Result<Bytes> BuildRequest(Command command, std::span<const std::uint8_t> data) {
    // The 3 is the command code. The 9 data bytes of a balance check give 12, sent as 00 0C; the
    // two-byte field limits the data to 65532 bytes.
    const std::size_t length = data.size() + 3;
    if (length > 0xFFFF) return Fail("request data too long");
    Bytes frame;
    frame.reserve(kHeader + data.size() + 1);
    frame.push_back(kStart);
    PutBig(frame, length, 2);
    const auto code = CommandCode(command);
    frame.insert(frame.end(), code.begin(), code.end());
    frame.insert(frame.end(), data.begin(), data.end());
    // Must come last: the LRC covers all that is in the frame so far except the start byte.
    frame.push_back(Lrc(std::span(frame).subspan(1)));
    return frame;
}

std::array<std::uint8_t, 7> BcdDateTime(const std::tm& local) {
    const int year = local.tm_year + 1900;
    // The year takes two bytes: 2025 gives 20 and 25, packed as 0x20 0x25.
    return {Bcd(local.tm_mday), Bcd(local.tm_mon + 1), Bcd(year / 100 % 100), Bcd(year % 100),
            Bcd(local.tm_hour), Bcd(local.tm_min),  Bcd(local.tm_sec)};
}

Bytes CheckBalanceData(const std::tm& local, std::uint16_t waitTimeout) {
    const auto when = BcdDateTime(local);
    Bytes data(when.begin(), when.end());
    PutBig(data, waitTimeout, 2);
    return data;
}

Bytes DeductData(const std::tm& local, std::uint32_t amount, std::uint16_t waitTimeout) {
    const auto when = BcdDateTime(local);
    Bytes data(when.begin(), when.end());
    PutBig(data, amount, 4);
    PutBig(data, waitTimeout, 2);
    return data;
}

std::string SendLogHex(Command command, std::span<const std::uint8_t> frame) {
    if (command != Command::Initialize || frame.size() <= kHeader) return ToHex(frame);
    return ToHex(frame.first(kHeader)) + std::string((frame.size() - kHeader) * 2, '*');
}

Result<Response> SplitResponse(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    if (n < kMinResponse) return Fail(logger::Sprintf("response too short (%d bytes)", n));
    const std::uint8_t received = frame[n - 1];
    // Leaves out the first and the last byte; with n = 5 it covers indexes 1 to 3.
    const std::uint8_t computed = Lrc(frame.subspan(1, n - 2));
    if (received != computed) return Fail(logger::Sprintf("invalid LRC (%d != %d)", received, computed));
    return Response{frame[3], Bytes(frame.begin() + 4, frame.end() - 1)};
}

FrameScan ScanResponse(std::span<const std::uint8_t> received) {
    if (received.empty()) return {};
    if (received[0] != kStart) return {FrameProgress::NotAFrame};
    // The length field ends at the third byte, so nothing can be judged before that.
    if (received.size() < 3) return {};
    // The length counts the response code, the payload... up to the byte before the LRC.
    const std::size_t declared = (std::size_t{received[1]} << 8) | received[2];
    // The 4 stands for the start byte, the two length bytes and the LRC, so a declared length of 1
    // gives the minimum of 5.
    const std::size_t total = declared + 4;
    // Without the upper limit a garbled length could keep the caller waiting for as many as 65539
    // bytes.
    if (total < kMinResponse || total > kMaxResponseFrame) return {FrameProgress::NotAFrame};
    if (received.size() < total) return {};
    const auto frame = received.first(total);
    if (Lrc(frame.subspan(1, total - 2)) != frame[total - 1]) return {FrameProgress::NotAFrame};
    // Bytes after the frame are not looked at; the length tells the caller how many to remove.
    return {FrameProgress::Complete, total};
}

}  // namespace virerud::paymentreader
