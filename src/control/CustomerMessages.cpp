/*
 * Turns a message key into what the lane shows or plays: display text, alert code, icon and voice
 * prompt. All of it rests on one constant table whose row positions equal the enum values, so a
 * lookup is a plain array index, and a compile-time check ties the two together. AlertOf builds a
 * whole screen from a row, adding the caller's text and choosing between the row's code and the
 * caller's. The prompt is not part of that screen; PromptOf gives it separately, and TextOf gives
 * the bare text. The table holds views of literals, and the callers get strings of their own.
 */
#include "control/CustomerMessages.hpp"

#include "audio/Prompts.hpp"
#include "icons/Icons.hpp"

#include <array>
#include <cstddef>

namespace virerud::control {

namespace {

using M = CustomerMessage;
namespace p = audio::prompts;
namespace i = icons;

// Names for the callerCode column, so that a row reads as a choice rather than a bare true or
// false. The kCaller rows leave their code column empty, because AlertOf does not read it for
// them.
constexpr bool kCaller = true, kFixed = false;

// Shared by the plate check and the rate query.
constexpr std::string_view kPlateNotDetected =
    "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
// Shared by the two transaction-not-found rows, which differ only in their icon. The closing
// newline puts whatever AlertOf appends on a line of its own.
constexpr std::string_view kNotFound =
    "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n";
// The closing newline matters here too: a plate appended as "B 1 X" lands on a second line instead
// of running on from the last word. The member row has its own literal because its first word is
// spelled differently, so the two must not be merged.
constexpr std::string_view kTapCardOrTicketButton = "Silahkan tempelkan kartu atau tekan tombol tiket\n";

// A row's position is its key's numeric value, so a row has to be inserted at the same place as
// its enumerator. The icon column holds the function itself, without a call: the table is a
// compile-time constant, while the icon strings are fetched only when an alert is built. Codes are
// not unique (419 and 111 each stand on two rows), so a code cannot be used to find a message. A
// kFixed row with an empty code is deliberate in form: its alert carries no code, even if the
// caller passes one.
constexpr std::array kRows = {
    CustomerMessageRow{M::CallingOperator, "Sedang memanggil petugas. Mohon tunggu...", "", kFixed, i::ProsesMemanggilPetugas, ""},
    CustomerMessageRow{M::OperatorCalled, "Berhasil memanggil petugas. Mohon tunggu...", "", kFixed, i::BerhasilMemanggilPetugas, ""},
    CustomerMessageRow{M::OperatorCallFailed, "Gagal memanggil Petugas", "913", kFixed, i::GagalMemanggilPetugas, ""},
    CustomerMessageRow{M::PressHelpButton, "Silakan tekan tombol bantuan untuk memanggil petugas", "911", kFixed, i::TekanTombolBantuan, ""},

    CustomerMessageRow{M::PrinterDisconnected, "Printer tidak terhubung", "714", kFixed, i::PrinterTidakTerhubung, ""},
    CustomerMessageRow{M::QrScannerDisconnected, "Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715", kFixed, i::ScannerTidakTerhubung, ""},
    CustomerMessageRow{M::TicketPrintFailed, "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!", "419",
                       kFixed, i::GagalCetakStrukIn, ""},
    CustomerMessageRow{M::ReceiptPrintFailed, "Struk gagal dicetak\nSedang memanggil petugas", "419", kFixed, i::GagalCetakStrukOut, ""},
    CustomerMessageRow{M::CardReaderLineBroken, "Emoney scanner tidak terhubung", "717", kFixed, i::ScannerTidakTerhubung, ""},
    CustomerMessageRow{M::UpdateFailed, "Pembaruan sistem gagal", "914", kFixed, i::UpdateFailed, ""},
    CustomerMessageRow{M::UpdateDone, "System Update", "", kFixed, i::SystemUpdate, ""},

    CustomerMessageRow{M::PlateTapCardOrTicketButton, kTapCardOrTicketButton, "", kCaller, i::TempelKartuAtauTombolTiket, p::TapKartuAtauTombolTiket},
    CustomerMessageRow{M::PlateTapCardOrScanTicket, "Silahkan tempelkan kartu atau scan tiket\n", "", kCaller, i::TempelKartuAtauScanTiket, p::TapKartuEmoneyAtauScanTiket},
    CustomerMessageRow{M::MemberTapCardOrTicketButton, "Silakan tempelkan kartu atau tekan tombol tiket\n", "", kCaller, i::TempelKartuAtauTombolTiket, p::TapKartuAtauTombolTiket},
    CustomerMessageRow{M::MembershipOvertime, "Membership overtime, mohon melakukan pembayaran biaya parkir", "", kCaller, i::MembershipBerakhir, ""},
    CustomerMessageRow{M::OtherVehicleInside,
                       "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\n", "",
                       kCaller, i::KendaraanLainTelahMasuk, p::TapKartuAtauTombolTiket},
    CustomerMessageRow{M::VehicleNotFound, "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas", "", kCaller,
                       i::KendaraanTidakDitemukan, ""},
    CustomerMessageRow{M::VehicleLockedAtCheck, "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", "", kCaller, i::KendaraanTerkunci, ""},
    CustomerMessageRow{M::WrongGate, "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", "", kCaller,
                       i::KendaraanTidakSesuai, ""},
    CustomerMessageRow{M::PlateNotDetectedAtEntry, kPlateNotDetected, "", kCaller, i::LPRTidakTerdeteksi, p::PlatTidakTerdeteksi},
    CustomerMessageRow{M::PlateNotDetectedAtExit, kPlateNotDetected, "", kCaller, i::LPRTidakTerdeteksi, p::PlatTidakTerdeteksiOut},
    CustomerMessageRow{M::VehicleDiffers, "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas", "", kCaller,
                       i::LPRTidakTerdeteksi, ""},
    CustomerMessageRow{M::PlateMismatch, "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas", "", kCaller,
                       i::LPRTidakTerdeteksi, ""},
    CustomerMessageRow{M::StillInside, "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas", "", kCaller,
                       i::KendaraanMasihDidalam, ""},
    CustomerMessageRow{M::AlreadyLeft, "Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.", "",
                       kCaller, i::KendaraanSudahKeluar, ""},

    CustomerMessageRow{M::MembershipEnded, "Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n", "", kCaller,
                       i::MembershipBerakhir, ""},
    CustomerMessageRow{M::PrepaidCardUsed, "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "", kCaller,
                       i::TiketKartuSudahDigunakan, ""},
    CustomerMessageRow{M::AreaQuotaFull,
                       "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!", "",
                       kCaller, i::KuotaKendaraanPenuh, p::KendaraanRawatInapPenuh},
    CustomerMessageRow{M::CardNotRegistered, "Kartu Anda belum terdaftar pada sistem", "", kCaller, i::Alert, ""},
    CustomerMessageRow{M::OrloNotConfigured, "Konfigurasi ORLO belum lengkap atau tidak aktif", "", kCaller, i::Alert, ""},
    // Whatever went wrong, no code: the driver only needs the operator.
    CustomerMessageRow{M::EntryFailed, "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "", kFixed, i::TransaksiGagal, ""},

    CustomerMessageRow{M::PlateNotMatchingQr,
                       "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk memanggil petugas", "",
                       kCaller, i::LPRTidakTerdeteksi, ""},
    CustomerMessageRow{M::PlateNotDetected, kPlateNotDetected, "", kCaller, i::LPRTidakTerdeteksi, ""},
    CustomerMessageRow{M::TransactionNotFound, kNotFound, "", kCaller, i::TransaksiTidakDitemukan, ""},
    CustomerMessageRow{M::TransactionNotFoundTicketUsed, kNotFound, "", kCaller, i::TiketKartuSudahDigunakan, ""},
    CustomerMessageRow{M::AkcInvalid, "Kode AKC tidak valid!", "", kCaller, i::TiketKartuSudahDigunakan, ""},
    CustomerMessageRow{M::AkcInactive, "Kode AKC sudah tidak aktif atau sudah digunakan!", "", kCaller, i::TiketKartuSudahDigunakan, ""},
    CustomerMessageRow{M::AkcExpired, "Kode AKC sudah kedaluwarsa (Expired)!", "", kCaller, i::TiketKartuSudahDigunakan, ""},
    CustomerMessageRow{M::GuestBookFirst, "Mohon isi buku tamu terlebih dahulu\ndengan scan QR pada tiket sebelum keluar", "", kCaller, i::Alert, ""},

    CustomerMessageRow{M::PaymentDone, "Transaksi berhasil", "", kFixed, i::TransaksiBerhasil, ""},
    CustomerMessageRow{M::UseQris, "Silahkan melakukan pembayaran menggunakan QRIS", "", kCaller, i::PembayaranQRIS, ""},
    CustomerMessageRow{M::BalanceTooLow, "Saldo Anda tidak cukup", "612", kFixed, i::SaldoTidakCukup, p::SaldoTidakCukup},
    CustomerMessageRow{M::TapPreviousCardAgain, "Mohon tap kembali kartu sebelumnya", "", kCaller, i::TapKartuKembali, ""},

    CustomerMessageRow{M::SetPlateTapCardOrTicketButton, "Silakan tempelkan kartu atau tekan tombol tiket", "111", kFixed,
                       i::TempelKartuAtauTombolTiket, p::TapKartuAtauTombolTiket},
    CustomerMessageRow{M::SetPlateTapCardOrScanTicket, "Silakan tempelkan kartu atau scan tiket", "111", kFixed, i::TempelKartuAtauScanTiket,
                       p::TapKartuEmoneyAtauScanTiket},
    CustomerMessageRow{M::TapCardAgain, "Silahkan tempelkan kembali kartu Anda", "", kFixed, i::TapKartuKembali, p::TapKembaliKartu},
    CustomerMessageRow{M::CardNotSupported, "Kartu prepaid yang Anda gunakan tidak didukung oleh sistem", "420", kFixed, i::KartuTidakDidukung, ""},
    CustomerMessageRow{M::VehicleLocked, "Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", "115", kFixed, i::KendaraanTerkunci, ""},
};

// Runs in the compiler only, through the assertion below, and costs nothing in the running
// program. It proves what MessageRow relies on: row n holds the message whose value is n.
constexpr bool InKeyOrder() {
    // A swap, a duplicate or a gap in the middle shows up as a key that differs from its index.
    // With the first two rows exchanged, index 0 would hold OperatorCalled, whose value is 1, and
    // the check fails at once.
    for (std::size_t n = 0; n < kRows.size(); ++n)
        if (static_cast<std::size_t>(kRows[n].key) != n) return false;
    // The loop alone would accept a table that lacks its last rows, so the length is compared too:
    // VehicleLocked has the value 47, which asks for 48 rows. This line names the last enumerator,
    // so a message added after VehicleLocked must take its place here.
    return kRows.size() == static_cast<std::size_t>(M::VehicleLocked) + 1;
}
// Stops the build when enum and table drift apart, which would otherwise show drivers the wrong
// message.
static_assert(InKeyOrder(), "one row per message, in the order of CustomerMessage");

}  // namespace

// Indexes without a bounds check, so the key must be a real enumerator and not a number cast to
// the type. The reference points into the constant table and stays valid for the whole run.
const CustomerMessageRow& MessageRow(CustomerMessage key) { return kRows[static_cast<std::size_t>(key)]; }

// For example, BalanceTooLow called with the code "999" still shows its own "612", while WrongGate
// called with "203" shows "203". A kCaller message called without a code gets an empty one.
AlertScreen AlertOf(CustomerMessage key, std::string_view after, std::string_view code) {
    const CustomerMessageRow& row = MessageRow(key);
    // The row holds only a view of a literal, so the text is copied before anything is appended
    // and the table stays untouched.
    std::string text(row.text);
    text += after;
    // The icon function is called here, once per alert, and only after the null test; a row
    // without one yields an empty icon string.
    return AlertScreen{std::move(text), std::string(row.callerCode ? code : row.code),
                       row.icon ? row.icon() : std::string()};
}

// Any closing newline of the row stays in the result, so a caller that joins this text to another
// must allow for it.
std::string TextOf(CustomerMessage key) { return std::string(MessageRow(key).text); }

// Messages with the same text can differ here: the plate-not-detected rows for entry and exit name
// different prompts, and the one for the rate query has none.
std::string PromptOf(CustomerMessage key) { return std::string(MessageRow(key).prompt); }

}  // namespace virerud::control
