#pragma once
// Request and response frames of the card reader.
//
// Request:  02 | length (2, big-endian: data + 3) | command code (3) | data | LRC
// Response: start | length | response code | payload | LRC
// The LRC is the exclusive-or of every byte after the start byte up to the one before the LRC.

#include "common/Result.hpp"
#include "lib/paymentreader/Hex.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace virerud::paymentreader {

enum class Command { Initialize, CheckBalance, Deduct, CancelDeductCorrection, GetLastTransaction };

std::array<std::uint8_t, 3> CommandCode(Command command);

std::uint8_t Lrc(std::span<const std::uint8_t> bytes);

Result<Bytes> BuildRequest(Command command, std::span<const std::uint8_t> data);

// Day, month, four-digit year, hour, minute, second as 14 decimal digits packed two to a byte.
std::array<std::uint8_t, 7> BcdDateTime(const std::tm& local);

Bytes CheckBalanceData(const std::tm& local, std::uint16_t waitTimeout);
Bytes DeductData(const std::tm& local, std::uint32_t amount, std::uint16_t waitTimeout);

// The frame as logged: lowercase hex, with the data and the LRC of an initialise request starred
// out, since they carry (or are derived from) the reader key.
std::string SendLogHex(Command command, std::span<const std::uint8_t> frame);

struct Response {
    std::uint8_t resp = 0;
    Bytes payload;
};

// Checks the length and the LRC and takes the frame apart; nothing is read past its end.
Result<Response> SplitResponse(std::span<const std::uint8_t> frame);

// How far the bytes received so far make up a response frame, judged by its declared length.
enum class FrameProgress {
    Incomplete,  // a plausible frame, not all of it here yet
    Complete,    // `length` bytes from the start are one frame whose LRC checks
    NotAFrame,   // wrong start byte, impossible length or a bad LRC: left to the quiet end
};
struct FrameScan {
    FrameProgress progress = FrameProgress::Incomplete;
    std::size_t length = 0;
};
// The longest response the reader's answers can be; anything declaring more is not one.
inline constexpr std::size_t kMaxResponseFrame = 1024;
FrameScan ScanResponse(std::span<const std::uint8_t> received);

}  // namespace virerud::paymentreader
