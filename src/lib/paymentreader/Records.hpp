#pragma once
// What the reader reports, and how each response payload is read. Offsets count from the first
// payload byte (after the response code); the payload opens with a three-byte status.

#include "common/Result.hpp"
#include "lib/paymentreader/CardType.hpp"
#include "lib/paymentreader/Hex.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace virerud::paymentreader {

inline constexpr std::size_t kStatusSize = 3;
inline constexpr std::size_t kInitializeSize = 15;    // status, MID (8), TID (4)
inline constexpr std::size_t kCardInfoSize = 16;      // status, type, number (8), balance (4)
inline constexpr std::size_t kCardTransactionSize = 43;
inline constexpr std::size_t kQRTransactionSize = 87;
inline constexpr std::string_view kStatusSuccess = "000000";

struct CardInfo {
    CardType Type;
    std::string Number;
    std::uint32_t Balance = 0;
    bool operator==(const CardInfo&) const = default;
};

// The result of a deduct or of get last transaction.
struct Transaction {
    std::string Raw;
    paymentreader::CardType CardType;
    std::string MID;
    std::string TID;
    std::chrono::system_clock::time_point DateTime;
    std::uint32_t DeductAmount = 0;
    std::string CardNumber;
    std::uint32_t RemainBalance = 0;
    std::uint32_t Counter = 0;
    std::string TransactionLog;
    std::uint8_t QRPaymentType = 0;
    std::string OrderId;
    std::string TransactionId;
    std::string RFU;
    bool operator==(const Transaction&) const = default;
};

struct InitializeInfo {
    std::string MID;
    std::string TID;
};

// Hex text of the status, or of as much of it as there is.
std::string StatusText(std::span<const std::uint8_t> payload);

std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes);

// Callers check the payload size against the constants above first.
InitializeInfo ParseInitialize(std::span<const std::uint8_t> payload);
CardInfo ParseCardInfo(std::span<const std::uint8_t> payload);

// Seven BCD bytes (day, month, four-digit year, hour, minute, second) in the local time zone.
Result<std::chrono::system_clock::time_point> ParseDateTime(std::span<const std::uint8_t> bcd);

enum class TransactionFault { TooShort, BadDateTime };
struct TransactionError {
    TransactionFault fault;
    std::string text;
};

// Deduct and get-last-transaction payloads; card type 9 carries the QR payment layout.
std::expected<Transaction, TransactionError> ParseTransaction(std::span<const std::uint8_t> payload);

}  // namespace virerud::paymentreader
