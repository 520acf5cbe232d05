#pragma once
// The values of a payment screen, taken from one visit record.

#include "display/Screens.hpp"
#include "lane/Transaction.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <string>

namespace virerud::control {

inline constexpr const char* kCardOrQrisMessage = "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";
inline constexpr const char* kQrisReady = "Scan QRIS di bawah untuk pembayaran cashless";
inline constexpr const char* kQrisPending = "QRIS dalam proses";
inline constexpr const char* kQrisLoading = "loading";

struct PaymentScreen {
    std::string plate, timeIn, timeOut, duration, price, fine, total, qris, qrisMessage;
    // True when the record had no QRIS content yet ("loading" is shown instead).
    bool qrisMissing = false;
};

PaymentScreen MakePaymentScreen(const lane::TransactionData& d, logger::LoggerSync& log);

// The display's payment screen of these values under a message.
display::PaymentValues PaymentValuesOf(const std::string& message, const PaymentScreen& s);

}  // namespace virerud::control
