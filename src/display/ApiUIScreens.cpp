// The six screens, their remembered values and the replay of the current screen.

#include "backend/ApiLoggers.hpp"
#include "backend/ApiTime.hpp"
#include "display/ApiUI.hpp"

namespace virerud::display {

using backend::FormatDateToMonthName;
using backend::UiLogger;

namespace {

// Entry and exit times as the display shows them; a time that does not read is shown empty.
std::string DisplayTime(const std::string& timestamp) { return FormatDateToMonthName(timestamp).value_or(""); }

// Placeholder for an empty value, applied to the request body and not to the remembered value.
std::string OrDots(const std::string& value) { return value.empty() ? "..." : value; }
// An empty plate is sent as six spaces, not as dots.
std::string PlateOrBlank(const std::string& plate) { return plate.empty() ? std::string(6, ' ') : plate; }

}  // namespace

Result<> ApiUI::Standby() { return SendStandby(); }

Result<> ApiUI::Wait(const std::string& message, const std::string& customCode) {
    return SendWait(message, customCode);
}

// Takes the times as timestamps and turns them into display texts in its own copy, then passes
// that on. The conversion belongs here and not in SendPayment, because RefreshCurrentUI calls
// SendPayment with times that are already converted.
Result<> ApiUI::Payment(PaymentValues values) {
    values.timeIn = DisplayTime(values.timeIn);
    values.timeOut = DisplayTime(values.timeOut);
    return SendPayment(values);
}

Result<> ApiUI::GateIn(GateInValues values) {
    values.timeIn = DisplayTime(values.timeIn);
    return SendGateIn(values);
}

// Both times are converted independently, so one that cannot be read becomes empty without
// affecting the other, and SendGateOut then shows it as "...".
Result<> ApiUI::GateOut(GateOutValues values) {
    values.timeIn = DisplayTime(values.timeIn);
    values.timeOut = DisplayTime(values.timeOut);
    return SendGateOut(values);
}

Result<> ApiUI::Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl) {
    return SendAlert(message, customCode, iconUrl);
}

// On refusal the given values are dropped, not remembered. When accepted, the whole payment screen
// is replaced and not just its QR code, so the caller must fill in all the values, with times as
// timestamps because they go through Payment.
Result<> ApiUI::ShowQRIS(PaymentValues values) {
    if (GetState() != State::Payment) {
        UiLogger().Error("Show QRIS failed, can not show QRIS now, QRIS will be shown the next payment ui");
        return Fail("can not show QRIS now, QRIS will be shown the next payment ui");
    }
    return Payment(std::move(values));
}

// The fill function is empty: the body carries just the ads and mode fields, and the values
// remembered from earlier screens stay as they were.
Result<> ApiUI::SendStandby() {
    static const Screen screen{"/standby", "Monitor is disabled. skip standby request", "Standby request",
                               "Standby request body: ", "Failed to marshal JSON: ", "Set Standby"};
    return SendScreen(screen, State::Standby, [](nlohmann::json&) {});
}

Result<> ApiUI::SendWait(const std::string& message, const std::string& customCode) {
    // Not static, unlike the screens with fixed texts: the success line contains this call's
    // message, and a static object would keep the first one for good.
    const Screen screen{"/wait",
                        "Monitor is disabled. skip wait request",
                        "Wait request",
                        "Wait request body: ",
                        "Wait failed marshal JSON: ",
                        "Wait success with message: " + OneLine(message)};
    // Capturing by reference works because SendScreen runs the function before it returns. It runs
    // with mutex_ held, which protects the remembered fields, and is not run at all while the
    // monitor is off.
    return SendScreen(screen, State::Wait, [&](nlohmann::json& body) {
        lastMessage = message;
        lastCustomCode = customCode;
        body["message"] = message;
        body["custom_code"] = customCode;
    });
}

// Expects times as display texts. Values go into the body unchanged, so an empty one is sent empty
// and not as dots, unlike on the gate screens.
Result<> ApiUI::SendPayment(const PaymentValues& v) {
    static const Screen screen{"/payment",           "Monitor is disabled. skip payment request",
                               "Payment request",    "Payment request body: ",
                               "Payment failed marshal JSON: ", "UI payment success"};
    return SendScreen(screen, State::Payment, [&](nlohmann::json& body) {
        // The message, plate and time fields are shared with other screens, so a later screen
        // overwrites them. A field added to the body needs a remembered counterpart here and in
        // RefreshCurrentUI, or a replay would lose it.
        lastMessage = v.message;
        lastLP = v.licensePlate;
        lastTimeIn = v.timeIn;
        lastTimeOut = v.timeOut;
        lastDuration = v.duration;
        lastPrice = v.price;
        lastFine = v.fine;
        lastQris = v.qris;
        lastQrisMessage = v.qrisMessage;
        lastTotalPrice = v.totalPrice;
        body["message"] = v.message;
        body["license_plate"] = v.licensePlate;
        body["time_in"] = v.timeIn;
        body["time_out"] = v.timeOut;
        body["duration"] = v.duration;
        body["price"] = v.price;
        body["fine"] = v.fine;
        body["qris"] = v.qris;
        body["qris_message"] = v.qrisMessage;
        body["total_price"] = v.totalPrice;
    });
}

Result<> ApiUI::SendGateIn(const GateInValues& v) {
    static const Screen screen{"/gate_in",        "Monitor is disabled. skip gate in request",
                               "Gate In request", "GateIn request body: ",
                               "GateIn failed marshal JSON: ", "Gate In success"};
    return SendScreen(screen, State::GateIn, [&](nlohmann::json& body) {
        // The values are remembered as given and the placeholders are put into the body alone, so
        // a replay starts from the real values and derives the same placeholders again.
        lastMessage = v.message;
        lastMemberName = v.memberName;
        lastLP = v.licensePlate;
        lastTimeIn = v.timeIn;
        lastImg_1 = v.image1;
        lastImg_2 = v.image2;
        lastImg_3 = v.image3;
        body["message"] = OrDots(v.message);
        // The member name is sent as it is, so an empty name reaches the display as an empty
        // string.
        body["member_name"] = v.memberName;
        body["license_plate"] = PlateOrBlank(v.licensePlate);
        body["time_in"] = OrDots(v.timeIn);
        body["image_1"] = OrDots(v.image1);
        body["image_2"] = OrDots(v.image2);
        body["image_3"] = OrDots(v.image3);
    });
}

// Works like SendGateIn with the exit values added. The member name and card balance are sent
// unchanged, while the other empty texts get a placeholder.
Result<> ApiUI::SendGateOut(const GateOutValues& v) {
    static const Screen screen{"/gate_out",        "Monitor is disabled. skip gate out request",
                               "Gate Out request", "GateOut request body: ",
                               "GateOut failed marshal JSON: ", "Gate Out success"};
    return SendScreen(screen, State::GateOut, [&](nlohmann::json& body) {
        lastMessage = v.message;
        lastMemberName = v.memberName;
        lastCardBalance = v.cardBalance;
        lastLP = v.licensePlate;
        lastTimeIn = v.timeIn;
        lastTimeOut = v.timeOut;
        // Price, total and duration share their fields with the payment screen, but lastFine is
        // left alone because this screen has no fine.
        lastPrice = v.price;
        lastTotalPrice = v.totalPrice;
        lastDuration = v.duration;
        lastImg_1 = v.image1;
        lastImg_2 = v.image2;
        lastImg_3 = v.image3;
        body["message"] = OrDots(v.message);
        body["member_name"] = v.memberName;
        body["prepaid_balance"] = v.cardBalance;
        body["license_plate"] = PlateOrBlank(v.licensePlate);
        body["time_in"] = OrDots(v.timeIn);
        body["time_out"] = OrDots(v.timeOut);
        body["price"] = OrDots(v.price);
        body["total_price"] = OrDots(v.totalPrice);
        body["image_1"] = OrDots(v.image1);
        body["image_2"] = OrDots(v.image2);
        body["image_3"] = OrDots(v.image3);
        body["duration"] = OrDots(v.duration);
    });
}

Result<> ApiUI::SendAlert(const std::string& message, const std::string& customCode, const std::string& iconUrl) {
    // Built per call for the same reason as in SendWait: the success line includes the message.
    const Screen screen{"/alert",
                        "Monitor is disabled. skip alert request",
                        "Alert request",
                        "Alert request body: ",
                        "Alert failed marshal JSON: ",
                        "Alert success with message: " + OneLine(message)};
    return SendScreen(screen, State::Alert, [&](nlohmann::json& body) {
        // The message and custom code share their fields with the wait screen; the icon address is
        // used by alerts alone.
        lastMessage = message;
        lastCustomCode = customCode;
        lastIconUrl = iconUrl;
        body["message"] = message;
        body["custom_code"] = customCode;
        body["icon_url"] = iconUrl;
    });
}

// Copies the state and the remembered values in one locked step, then repeats the matching send.
// The Send methods are used instead of the public ones so that times are not converted twice. With
// the monitor off the send is skipped as usual.
void ApiUI::RefreshCurrentUI() {
    State current;
    std::string message, customCode, iconUrl;
    PaymentValues payment;
    GateInValues gateIn;
    GateOutValues gateOut;
    {
        // The lock must end with this block: SendScreen locks the same mutex, which is not
        // recursive, so sending while holding it would deadlock.
        std::lock_guard lock(mutex_);
        current = state;
        message = lastMessage;
        customCode = lastCustomCode;
        iconUrl = lastIconUrl;
        // The remembered times are display texts already and are sent as they are.
        payment = {lastMessage, lastLP,   lastTimeIn, lastTimeOut,     lastDuration,
                   lastPrice,   lastFine, lastQris,   lastQrisMessage, lastTotalPrice};
        // These braces fill the structs by position, so the order must follow the declarations in
        // Screens.hpp. All members are strings, so swapped values would still compile.
        gateIn = {lastMessage, lastMemberName, lastLP, lastTimeIn, lastImg_1, lastImg_2, lastImg_3};
        gateOut = {lastMessage, lastMemberName, lastCardBalance, lastLP,    lastTimeIn, lastTimeOut,
                   lastPrice,   lastTotalPrice, lastDuration,    lastImg_1, lastImg_2,  lastImg_3};
    }
    // Failures are logged by the screen operation; a replay has nobody to report them to.
    switch (current) {
    // Even standby is worth repeating, since SendScreen adds the current mode and ads to the body.
    case State::Standby: (void)SendStandby(); break;
    case State::Wait: (void)SendWait(message, customCode); break;
    case State::Payment: (void)SendPayment(payment); break;
    case State::GateIn: (void)SendGateIn(gateIn); break;
    case State::GateOut: (void)SendGateOut(gateOut); break;
    case State::Alert: (void)SendAlert(message, customCode, iconUrl); break;
    }
}

}  // namespace virerud::display
