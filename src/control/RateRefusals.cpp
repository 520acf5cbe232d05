// Decides which refusals of the rate query end it and which let the exit go on, what the driver
// is shown for each, and what follows a refusal that lets the exit go on.

#include "control/ExitPayment.hpp"

#include "audio/Prompts.hpp"
#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "icons/Icons.hpp"
#include "lib/logger/GoFormat.hpp"

namespace virerud::control {

using lane::State;
using logger::Sprintf;

namespace {
constexpr const char* kNotFound =
    "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n";
constexpr const char* kPlateFailed = "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
}  // namespace

bool ExitPayment::IdentifyRateRefusal(const backend::BackendError& err, const std::string& licensePlate,
                                      const std::string& ticketId) {
    (void)ticketId;
    log_.Infof("plate number gate in: %s", licensePlate);
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    struct Row {
        std::int64_t code;
        int stored;  // 0: not stored
        std::string message;
        const std::string& (*icon)();
        bool goOn;
    };
    const Row rows[] = {
        {114, 0, "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk memanggil petugas", icons::LPRTidakTerdeteksi, false},
        {311, 311, kPlateFailed, icons::LPRTidakTerdeteksi, false},
        {312, 312, "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas", icons::LPRTidakTerdeteksi, false},
        {313, 313, "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas", icons::LPRTidakTerdeteksi, false},
        {400, 400, kNotFound + licensePlate, icons::TransaksiTidakDitemukan, false},
        {411, 411, kNotFound + licensePlate, icons::TransaksiTidakDitemukan, false},
        {412, 412, kNotFound + licensePlate, icons::TiketKartuSudahDigunakan, false},
        {413, 0, "", nullptr, false},
        {415, 415, kNotFound + licensePlate, icons::TiketKartuSudahDigunakan, false},
        {421, 421, "Kode AKC tidak valid!", icons::TiketKartuSudahDigunakan, false},
        {422, 422, "Kode AKC sudah tidak aktif atau sudah digunakan!", icons::TiketKartuSudahDigunakan, false},
        {423, 423, "Kode AKC sudah kedaluwarsa (Expired)!", icons::TiketKartuSudahDigunakan, false},
        {424, 424, "", nullptr, true},
        {426, 426, "Konfigurasi ORLO belum lengkap atau tidak aktif", icons::Alert, false},
        {427, 427, "Mohon isi buku tamu terlebih dahulu\ndengan scan QR pada tiket sebelum keluar", icons::Alert, false},
        {611, 611, "", nullptr, true},
        {612, 612, "", nullptr, true},
        {615, 615, "", nullptr, true},
    };
    for (const Row& row : rows) {
        if (code != row.code) continue;
        if (row.stored) lane_.flag.SetCheckParkingRateErrorCode(row.stored);
        if (row.icon) (void)display_.Alert({row.message, err.text, row.icon()});
        return row.goOn;
    }
    return false;
}

void ExitPayment::followRateRefusal(const backend::BackendError& err) {
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    if (code == 424) {
        hooks_.transactionSuccess();
    } else if (code == 612 || code == 615) {
        const bool eWallet = code == 615;
        if (!eWallet) hooks_.prompt(std::string(audio::prompts::SaldoTidakCukup));
        else hooks_.prompt(std::string(audio::prompts::SaldoTidakCukup));
        const lane::TransactionData d = lane_.flag.VisitSnapshot();
        PaymentScreen s = MakePaymentScreen(d, log_);
        if (s.qrisMissing) qris_.GenerateAside(eWallet);
        const std::string message =
            eWallet ? Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", d.EWalletType, formatRupiah(d.EWalletBalance))
                    : Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                              formatRupiah(d.CardBalance));
        showPayment(message, s);
        hooks_.cardSessionDeduct();
    } else if (code == 611) {
        const lane::TransactionData d = lane_.flag.VisitSnapshot();
        PaymentScreen s = MakePaymentScreen(d, log_);
        log_.Infof("Parking price: %s", s.price);
        s.qris = "qris";
        s.qrisMessage = kQrisReady;
        if (!tasks_.TryStart([this, s] { showPayment("Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", s); }))
            log_.Error("lane task queue full, payment screen not shown");
        qris_.StartStatusPoll(d.TransactionId);
        if (!lane_.flag.TryClaimGateOut()) {
            log_.Info("gate out has taken by another process");
            return;
        }
        hooks_.reportExitAndComplete(backend::GateOutRequest{lane_.params.gate().GateID, d.TransactionId, "", d.CardType, d.CardNumber,
                                                  d.LicensePlate, d.InDateLocal, ""});
    }
}

}  // namespace virerud::control
