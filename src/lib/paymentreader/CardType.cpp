/*
 * Gives the display name for a numeric issuer code. Code 0 is a known value named "Unknown", while
 * a code outside the table, such as 10 or -1, gives "Invalid CardType"; the views point at string
 * literals and stay valid.
 */
#include "lib/paymentreader/CardType.hpp"

namespace virerud::paymentreader {

std::string_view CardType::String() const {
    switch (code) {
    case 0: return "Unknown";
    case 1: return "Luminos Prepaid Card";
    case 2: return "MANDIRI eMoney Card";
    case 3: return "BRI BRIZZI Card";
    case 4: return "BNI Tapcash Card";
    case 5: return "BCA FLAZZ Card";
    case 6: return "DKI JakCard";
    case 7: return "NOBU Card";
    case 8: return "MEGA MegaCash Card";
    case 9: return "QR Payment";
    case 65: return "A";
    case 77: return "Mifare";
    default: return "Invalid CardType";
    }
}

}  // namespace virerud::paymentreader
