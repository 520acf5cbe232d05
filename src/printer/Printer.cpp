/*
 * Builds an entry ticket or a payment receipt line by line in an escpos::Writer and sends it. Both
 * jobs follow one path: take the mutex, get a writer with the common page settings from Prepared,
 * add the text, cut, and return the result of Finish. The mutex is held over the whole path, so a
 * job keeps one pair of ids and no other job or check of this Printer runs in between.
 */
#include "printer/Printer.hpp"

#include "global/Global.hpp"
#include "lib/escpos/Sink.hpp"
#include "lib/escpos/Writer.hpp"
#include "lib/logger/LoggerSync.hpp"

namespace virerud::printer {

namespace {

// Called with mu_ held, since the callers pass vid_ and pid_. Alignment and bold are not set here;
// each document sets both before its first line.
escpos::Writer Prepared(std::string_view sink, std::uint16_t vid, std::uint16_t pid) {
    escpos::Writer w = escpos::NewWriter(sink, vid, pid, 1, 0, 0);
    w.SetUpsideDown(false);
    w.SetLeftMargin(0.23622);
    w.SetAreaWidth(2.75591);
    w.SetCharCode(0);
    return w;
}

// Sends the job and logs its outcome through a logger of its own.
Result<> Finish(escpos::Writer& w) {
    logger::LoggerSync log("PRINTER", false);
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    log.SetDefaultStyle();
    auto sent = w.Done();
    if (!sent) log.Errorf("Print error: %v", sent.error());
    else log.Info("Write success");
    // The log only records the outcome; the caller still gets the error.
    return sent;
}

}  // namespace

// lock_guard knows no kLockWait limit: the call blocks until a running job or check is over, and
// the new id applies from the next one.
void Printer::SetVID(std::uint16_t vid) {
    std::lock_guard lock(mu_);
    vid_ = vid;
}

void Printer::SetPID(std::uint16_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
}

bool Printer::CheckConnection() {
    std::unique_lock lock(mu_, kLockWait);
    // False here means busy, not absent: something else kept the mutex for longer than kLockWait.
    if (!lock) return false;
    return escpos::CheckConnection(sink_, vid_, pid_);
}

// A line that Code Page 437 cannot carry is left out; only the sending decides the result.
Result<> Printer::WriteIn(const TicketIn& t) {
    std::unique_lock lock(mu_, kLockWait);
    if (!lock) return Fail("printer busy with an earlier job");
    escpos::Writer w = Prepared(sink_, vid_, pid_);
    w.SetAlign("center");
    w.SetBold(true);
    (void)w.Textln("TIKET MASUK");
    w.NewLine();
    w.SetAlign("left");
    (void)w.Textln(t.officeName);
    w.SetBold(false);
    (void)w.Textln("ID           : " + t.ticketId);
    (void)w.Textln("Pintu        : " + t.gateName);
    (void)w.Textln("Waktu Masuk  : " + t.timeIn);
    (void)w.Textln("Plat Nomor   : " + t.plate);
    w.NewLine();
    // The length of the QR text picks the last argument of Qr: 26 bytes still give 8, 27 give 5.
    w.SetAlign("center");
    (void)w.Qr(t.qr, t.qr.size() > 26 ? 5 : 8);
    w.NewLine();
    if (t.isOrlo) {
        (void)w.Textln("Scan QR untuk mengisi buku tamu");
        (void)w.Textln("sebelum keluar area parkir");
        w.NewLine();
    }
    (void)w.Textln("JANGAN TINGGALKAN STRUK DAN");
    (void)w.Textln("BARANG BERHARGA DI DALAM KENDARAAN ANDA");
    w.Print(5);
    w.Cut();
    return Finish(w);
}

Result<> Printer::WriteOut(const ReceiptOut& r) {
    std::unique_lock lock(mu_, kLockWait);
    if (!lock) return Fail("printer busy with an earlier job");
    escpos::Writer w = Prepared(sink_, vid_, pid_);
    w.SetAlign("center");
    w.SetBold(true);
    (void)w.Textln("BUKTI PEMBAYARAN PARKIR");
    w.NewLine();
    w.NewLine();
    w.NewLine();
    w.SetAlign("left");
    (void)w.Textln("Kode Transaksi : " + r.transactionCode);
    (void)w.Textln("Pintu          : " + r.gateName);
    (void)w.Textln("Masuk          : " + r.timeIn);
    (void)w.Textln("Keluar         : " + r.timeOut);
    (void)w.Textln("Durasi         : " + r.duration);
    (void)w.Textln("Biaya Parkir   : " + r.price);
    (void)w.Textln("Kendaraan      : " + r.vehicleType);
    (void)w.Textln("Plat Nomor     : " + r.plate);
    (void)w.Textln("Pembayaran     : " + r.paymentMethod);
    // Only this exact spelling prints the five card lines; any other method gets three blank lines
    // in their place, and the card fields are ignored.
    if (r.paymentMethod == "Prepaid Card") {
        (void)w.Textln("Sisa Saldo     : " + r.balance);
        (void)w.Textln("No Kartu       : " + r.cardNumber);
        (void)w.Textln("jenis Kartu    : " + r.cardType);
        (void)w.Textln("Terminal ID    : " + r.tid);
        (void)w.Textln("Merchant ID    : " + r.mid);
    } else {
        w.NewLine();
        w.NewLine();
        w.NewLine();
    }
    w.NewLine();
    w.SetAlign("center");
    (void)w.Textln("TERIMA KASIH");
    w.Print(4);
    w.Cut();
    return Finish(w);
}

}  // namespace virerud::printer
