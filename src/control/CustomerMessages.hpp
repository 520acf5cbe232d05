#pragma once
// What the driver is told, in one table: every alert the lane shows, with its custom code, its
// icon and the voice prompt that goes with it, looked up by name. The texts are contracts with
// the display and the operators' manuals and stand exactly as written, odd spellings included
// ("Silahkan" and "Silakan" differ between messages on purpose).

#include "control/LaneDisplay.hpp"

#include <string>
#include <string_view>

namespace virerud::control {

enum class CustomerMessage {
    // Calling the operator.
    CallingOperator,
    OperatorCalled,
    OperatorCallFailed,
    PressHelpButton,  // a back-end call unanswered for the configured time
    // Devices.
    PrinterDisconnected,
    QrScannerDisconnected,
    TicketPrintFailed,
    ReceiptPrintFailed,
    CardReaderLineBroken,
    UpdateFailed,
    UpdateDone,
    // Plate check refused (the back end's result code is the alert's code).
    PlateTapCardOrTicketButton,
    PlateTapCardOrScanTicket,
    MemberTapCardOrTicketButton,
    MembershipOvertime,
    OtherVehicleInside,
    VehicleNotFound,
    VehicleLockedAtCheck,
    WrongGate,
    PlateNotDetectedAtEntry,
    PlateNotDetectedAtExit,
    VehicleDiffers,
    PlateMismatch,
    StillInside,
    AlreadyLeft,
    // Entry registration refused.
    MembershipEnded,
    PrepaidCardUsed,
    AreaQuotaFull,
    CardNotRegistered,
    OrloNotConfigured,
    EntryFailed,
    // Rate query refused.
    PlateNotMatchingQr,
    PlateNotDetected,
    TransactionNotFound,
    TransactionNotFoundTicketUsed,
    AkcInvalid,
    AkcInactive,
    AkcExpired,
    GuestBookFirst,
    // Card payment at the exit.
    PaymentDone,
    UseQris,
    BalanceTooLow,
    TapPreviousCardAgain,
    // Set through the local API.
    SetPlateTapCardOrTicketButton,
    SetPlateTapCardOrScanTicket,
    TapCardAgain,
    CardNotSupported,
    VehicleLocked,
};

struct CustomerMessageRow {
    CustomerMessage key;
    std::string_view text;          // a value the caller adds (a plate) follows it directly
    std::string_view code;          // the alert's custom code, unless callerCode
    bool callerCode;                // the caller gives it: a refusal's result code, a reader's error
    const std::string& (*icon)();   // the icon's address once the icons are built; null: none
    std::string_view prompt;        // played with the alert; empty: none
};

const CustomerMessageRow& MessageRow(CustomerMessage key);

// The alert screen of the message: `after` follows its text; `code` is the custom code of a
// message whose code the caller gives, and is not used for the others.
AlertScreen AlertOf(CustomerMessage key, std::string_view after = {}, std::string_view code = {});
// Its text alone (a note on the payment screen), and its prompt file ("" for none).
std::string TextOf(CustomerMessage key);
std::string PromptOf(CustomerMessage key);

}  // namespace virerud::control
