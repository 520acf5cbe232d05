#pragma once
// What each screen of the customer display shows, and the device indicator's lights. Times are
// given as the visit records hold them; the client turns them into display texts.

#include <string>

namespace virerud::display {

struct PaymentValues {
    std::string message, licensePlate, timeIn, timeOut, duration, price, fine, qris, qrisMessage, totalPrice;
};

struct GateInValues {
    std::string message, memberName, licensePlate, timeIn, image1, image2, image3;
};

struct GateOutValues {
    std::string message, memberName, cardBalance, licensePlate, timeIn, timeOut, price, totalPrice, duration, image1,
        image2, image3;
};

struct IndicatorValues {
    bool loop1 = false;
    bool loop2 = false;
    bool limitTop = false;
    bool limitBottom = false;
    bool network = false;
    bool paymentReader = false;
    bool qrReader = false;
    bool printer = false;
    bool button1 = false;  // ticket button
    bool button2 = false;  // help button
};

}  // namespace virerud::display
