#pragma once
// What each screen of the customer display shows. Times are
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

}  // namespace virerud::display
