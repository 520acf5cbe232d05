/*
 * Turns one transaction into the texts of a payment screen, then lays those texts out as the
 * display's own values under a message. The two steps are separate, so one PaymentScreen can serve
 * several messages without being formatted again.
 */
#include "control/PaymentScreen.hpp"

#include "control/Utilities.hpp"

namespace virerud::control {

PaymentScreen MakePaymentScreen(const lane::TransactionData& d, logger::LoggerSync& log) {
    PaymentScreen s;
    s.plate = d.LicensePlate;
    s.timeIn = d.InDate;
    s.timeOut = d.OutDate;
    s.duration = getDuration(d.InDate, d.OutDate, log);
    s.price = formatRupiah(d.Price);
    s.fine = formatRupiah(d.Fine);
    // Summed as numbers before formatting, because price and fine are already text here.
    s.total = formatRupiah(d.Price + d.Fine);
    s.qrisMissing = d.QRIS.empty();
    s.qris = s.qrisMissing ? kQrisLoading : d.QRIS;
    s.qrisMessage = s.qrisMissing ? kQrisPending : kQrisReady;
    return s;
}

display::PaymentValues PaymentValuesOf(const std::string& message, const PaymentScreen& s) {
    return {.message = message,
            .licensePlate = s.plate,
            .timeIn = s.timeIn,
            .timeOut = s.timeOut,
            .duration = s.duration,
            .price = s.price,
            .fine = s.fine,
            .qris = s.qris,
            .qrisMessage = s.qrisMessage,
            .totalPrice = s.total};
}

}  // namespace virerud::control
