#pragma once
// The lane's two documents on the USB ticket printer: the entry ticket with its QR code and the
// payment receipt. One mutex serialises print jobs and connection checks; a job or check that
// cannot have it within kLockWait gives up, so a printer that stalls holds back nothing for long.

#include "common/Result.hpp"
#include "common/TimedMutex.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace virerud::printer {

struct TicketIn {
    std::string ticketId, gateName, timeIn, plate, officeName, qr;
    bool isOrlo = false;
};

struct ReceiptOut {
    std::string paymentMethod, transactionCode, gateName, timeIn, timeOut, duration, price, vehicleType, plate,
        balance, cardNumber, cardType, tid, mid;
};

inline constexpr std::chrono::milliseconds kLockWait{2000};

class Printer {
public:
    // Jobs go to the sink the board names: "usb" or "dir:PATH".
    explicit Printer(std::string sinkSelection = "usb") : sink_(std::move(sinkSelection)) {}

    void SetVID(std::uint16_t vid);
    void SetPID(std::uint16_t pid);
    // True when a device with the printer's ids can be opened (closed again at once).
    bool CheckConnection();
    Result<> WriteIn(const TicketIn& t);
    Result<> WriteOut(const ReceiptOut& r);

private:
    const std::string sink_;
    TimedMutex mu_;
    std::uint16_t vid_ = 0;
    std::uint16_t pid_ = 0;
};

}  // namespace virerud::printer
