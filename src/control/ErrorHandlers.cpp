// Back-end refusals of the plate check and the entry registration, turned into what the
// driver sees and hears.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "audio/Prompts.hpp"
#include "icons/Icons.hpp"

namespace virerud::control {

using lane::State;

// Turns one refused plate check into an alert, often a voice prompt, and a new plate-check state.
// The rows differ in whether that state ends at Done or at Ready, so a new code needs a deliberate
// choice of both message and state. A code without a row changes nothing.
void Controller::lprErrorHandler(const backend::BackendError& err) {
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    // A timeout or other non-refusal arrives here as -1 and leaves before the record is locked, so
    // the display and the plate-check state stay as they were.
    if (code < 0) return;
    std::string plate;
    {
        // The plate is copied and the lock released before an alert or prompt starts, so display
        // and sound work does not hold up other users of the visit record.
        std::scoped_lock lock(transaction);
        plate = transaction.LicensePlate;
    }
    const std::string type = gate().Type;
    // A gate type other than these two leaves both false. Rows that branch on direction then show
    // nothing, though some of them still move the state.
    const bool in = type == "in", out = type == "out";
    auto alert = [&](const std::string& message, const std::string& icon) { showAlert(message, err.text, icon); };
    auto prompt = [&](std::string_view file) { playPrompt(std::string(file)); };

    // Both codes ask for another way to identify the visit. With 411 at an "out" gate, for
    // example, the driver is told to tap a card or scan the ticket, hears the exit prompt, and the
    // state becomes Done.
    if (code == 111 || code == 411) {
        if (in) {
            alert("Silahkan tempelkan kartu atau tekan tombol tiket\n" + plate, icons::TempelKartuAtauTombolTiket());
            prompt(audio::prompts::TapKartuAtauTombolTiket);
        } else if (out) {
            alert("Silahkan tempelkan kartu atau scan tiket\n" + plate, icons::TempelKartuAtauScanTiket());
            prompt(audio::prompts::TapKartuEmoneyAtauScanTiket);
        }
        // Placed after both branches, so the state also becomes Done at a gate that is neither
        // "in" nor "out".
        flag.SetCheckLprState(State::Done);
    } else if (code == 112) {
        flag.SetCheckLprState(State::Done);
        if (in) {
            alert("Silakan tempelkan kartu atau tekan tombol tiket\n" + plate, icons::TempelKartuAtauTombolTiket());
            prompt(audio::prompts::TapKartuAtauTombolTiket);
        } else if (out) {
            // At the exit this code means a fee is due, so the text asks for payment, leaves out
            // the plate and has no prompt.
            alert("Membership overtime, mohon melakukan pembayaran biaya parkir", icons::MembershipBerakhir());
        }
    } else if (code == 113) {
        alert("Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\n" + plate,
              icons::KendaraanLainTelahMasuk());
        prompt(audio::prompts::TapKartuAtauTombolTiket);
        flag.SetCheckLprState(State::Done);
    } else if (code == 114) {
        alert("Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas",
              icons::KendaraanTidakDitemukan());
        flag.SetCheckLprState(State::Ready);
    } else if (code == 115) {
        alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", icons::KendaraanTerkunci());
        flag.SetCheckLprState(State::Done);
    } else if (code == 214) {
        flag.SetCheckLprState(State::Ready);
        alert("Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
              icons::KendaraanTidakSesuai());
    } else if (code == 311) {
        if (in || out) {
            alert("Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas",
                  icons::LPRTidakTerdeteksi());
            // The enclosing test admits "in" or "out" only, so a false value here means the exit
            // recording.
            prompt(in ? audio::prompts::PlatTidakTerdeteksi : audio::prompts::PlatTidakTerdeteksiOut);
        }
        flag.SetCheckLprState(State::Ready);
        // This row also clears the checked status, which the other rows leave alone. It does so
        // for any gate type, along with the return to Ready.
        flag.SetLPRCheckedStatus(false);
    } else if (code == 312) {
        alert("Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
              icons::LPRTidakTerdeteksi());
        flag.SetCheckLprState(State::Done);
    } else if (code == 313) {
        alert("Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas",
              icons::LPRTidakTerdeteksi());
        flag.SetCheckLprState(State::Done);
    } else if (code == 412) {
        // The same code reads differently by direction: still inside at the entry, already gone at
        // the exit. The state is set inside the branches, so another gate type keeps its current
        // one.
        if (in) {
            alert("Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
                  icons::KendaraanMasihDidalam());
            flag.SetCheckLprState(State::Ready);
        } else if (out) {
            alert("Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.",
                  icons::KendaraanSudahKeluar());
            flag.SetCheckLprState(State::Ready);
        }
    }
}

// Picks the alert for a failed entry registration. It changes no flags: giving the entry claim
// back is left to the calling side, as cardEntry does after reporting a refusal.
void Controller::gateInErrorHandler(const backend::BackendError& err) {
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    std::string plate;
    {
        std::scoped_lock lock(transaction);
        // Copied under the lock for the one message below that names the plate.
        plate = transaction.LicensePlate;
    }
    if (code == 112) {
        showAlert("Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n" + plate, err.text,
                  icons::MembershipBerakhir());
    } else if (code == 214) {
        showAlert("Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", err.text,
                  icons::KendaraanTidakSesuai());
    } else if (code == 414) {
        showAlert("Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", err.text,
                  icons::TiketKartuSudahDigunakan());
    } else if (code == 418) {
        showAlert("Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!",
                  err.text, icons::KuotaKendaraanPenuh());
        playPrompt(std::string(audio::prompts::KendaraanRawatInapPenuh));
    } else if (code == 425) {
        showAlert("Kartu Anda belum terdaftar pada sistem", err.text, icons::Alert());
    } else if (code == 426) {
        showAlert("Konfigurasi ORLO belum lengkap atau tidak aktif", err.text, icons::Alert());
    } else {
        // Catches unlisted codes and the -1 of non-refusals, so unlike the plate check a failed
        // entry always shows something. The second argument is empty here, so no back-end text is
        // passed on.
        showAlert("Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "", icons::TransaksiGagal());
    }
}

}  // namespace virerud::control
