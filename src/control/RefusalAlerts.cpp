// Decides which alert, prompt and plate-check progress follow a back-end refusal of the plate
// check or of the entry registration.

#include "control/Alerts.hpp"

#include "control/LaneState.hpp"
#include "audio/Prompts.hpp"
#include "icons/Icons.hpp"

namespace virerud::control {

using lane::State;

void Alerts::PlateCheckRefused(const backend::BackendError& err, std::optional<std::uint64_t> visit) {
    const auto setCheckLprState = [&](State s) { lane_.flag.SetCheckLprStateOfVisit(visit, s); };
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    if (code < 0) return;
    const std::string plate = lane_.flag.with([](const lane::LaneData& d) { return d.visit.gate.LicensePlate; });
    const backend::LaneKind kind = lane_.params.gate().Kind();
    const bool in = kind == backend::LaneKind::Entry, out = kind == backend::LaneKind::Exit;
    auto alert = [&](const std::string& message, const std::string& icon) { hooks_.alert(message, err.text, icon); };
    auto prompt = [&](std::string_view file) { hooks_.prompt(std::string(file)); };

    if (code == 111 || code == 411) {
        if (in) {
            alert("Silahkan tempelkan kartu atau tekan tombol tiket\n" + plate, icons::TempelKartuAtauTombolTiket());
            prompt(audio::prompts::TapKartuAtauTombolTiket);
        } else if (out) {
            alert("Silahkan tempelkan kartu atau scan tiket\n" + plate, icons::TempelKartuAtauScanTiket());
            prompt(audio::prompts::TapKartuEmoneyAtauScanTiket);
        }
        setCheckLprState(State::Done);
    } else if (code == 112) {
        setCheckLprState(State::Done);
        if (in) {
            alert("Silakan tempelkan kartu atau tekan tombol tiket\n" + plate, icons::TempelKartuAtauTombolTiket());
            prompt(audio::prompts::TapKartuAtauTombolTiket);
        } else if (out) {
            alert("Membership overtime, mohon melakukan pembayaran biaya parkir", icons::MembershipBerakhir());
        }
    } else if (code == 113) {
        alert("Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\n" + plate,
              icons::KendaraanLainTelahMasuk());
        prompt(audio::prompts::TapKartuAtauTombolTiket);
        setCheckLprState(State::Done);
    } else if (code == 114) {
        alert("Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas",
              icons::KendaraanTidakDitemukan());
        setCheckLprState(State::Ready);
    } else if (code == 115) {
        alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", icons::KendaraanTerkunci());
        setCheckLprState(State::Done);
    } else if (code == 214) {
        setCheckLprState(State::Ready);
        alert("Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
              icons::KendaraanTidakSesuai());
    } else if (code == 311) {
        if (in || out) {
            alert("Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas",
                  icons::LPRTidakTerdeteksi());
            prompt(in ? audio::prompts::PlatTidakTerdeteksi : audio::prompts::PlatTidakTerdeteksiOut);
        }
        lane_.flag.GiveBackPlateCheck(visit);
    } else if (code == 312) {
        alert("Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
              icons::LPRTidakTerdeteksi());
        setCheckLprState(State::Done);
    } else if (code == 313) {
        alert("Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas",
              icons::LPRTidakTerdeteksi());
        setCheckLprState(State::Done);
    } else if (code == 412) {
        if (in) {
            alert("Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
                  icons::KendaraanMasihDidalam());
            setCheckLprState(State::Ready);
        } else if (out) {
            alert("Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.",
                  icons::KendaraanSudahKeluar());
            setCheckLprState(State::Ready);
        }
    }
}

void Alerts::GateInRefused(const backend::BackendError& err) {
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    const std::string plate = lane_.flag.with([](const lane::LaneData& d) { return d.visit.gate.LicensePlate; });
    if (code == 112) {
        hooks_.alert("Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n" + plate, err.text,
                  icons::MembershipBerakhir());
    } else if (code == 214) {
        hooks_.alert("Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", err.text,
                  icons::KendaraanTidakSesuai());
    } else if (code == 414) {
        hooks_.alert("Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", err.text,
                  icons::TiketKartuSudahDigunakan());
    } else if (code == 418) {
        hooks_.alert("Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!",
                  err.text, icons::KuotaKendaraanPenuh());
        hooks_.prompt(std::string(audio::prompts::KendaraanRawatInapPenuh));
    } else if (code == 425) {
        hooks_.alert("Kartu Anda belum terdaftar pada sistem", err.text, icons::Alert());
    } else if (code == 426) {
        hooks_.alert("Konfigurasi ORLO belum lengkap atau tidak aktif", err.text, icons::Alert());
    } else {
        hooks_.alert("Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "", icons::TransaksiGagal());
    }
}

}  // namespace virerud::control
