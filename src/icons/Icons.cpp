/*
 * Builds the address of each screen icon once from the configured base URL and hands the results
 * out by reference. InitIcons fills a single static set, and the accessors below only index into
 * it without a lock. InitIcons therefore has to run before other threads use them; until then each
 * accessor returns an empty string.
 */
#include "icons/Icons.hpp"

#include <array>

namespace virerud::icons {

namespace {

// The values index both kFileNames and IconSet::urls. A new icon needs an enumerator, a file name
// at the same position and an accessor.
enum Icon : std::size_t {
    kDownloadFirmware,
    kUpdateFailed,
    kBerhasilMemanggilPetugas,
    kGagalMemanggilPetugas,
    kKartuTidakDidukung,
    kKendaraanLainTelahMasuk,
    kKendaraanMasihDidalam,
    kKendaraanSudahKeluar,
    kKendaraanTerkunci,
    kKendaraanTidakSesuai,
    kKendaraanTidakTerdaftar,
    kKuotaKendaraanPenuh,
    kMembershipBerakhir,
    kPembayaranQRIS,
    kLPRTidakTerdeteksi,
    kPrinterTidakTerhubung,
    kProsesMemanggilPetugas,
    kSaldoTidakCukup,
    kScannerTidakTerhubung,
    kKendaraanTidakDitemukan,
    kGagalCetakStrukIn,
    kSystemUpdate,
    kTapKartuKembali,
    kTekanTombolBantuan,
    kTempelKartuAtauTombolTiket,
    kTempelKartuAtauScanTiket,
    kTiketKartuSudahDigunakan,
    kGagalCetakStrukOut,
    kTransaksiBerhasil,
    kTransaksiGagal,
    kTransaksiTidakDitemukan,
    kAlert,
    // Has to stay last: its value is the number of icons and sizes both arrays.
    kIconCount
};

// Matched to Icon by position alone. A surplus name does not compile, but a missing one leaves an
// empty entry at the end, and a swapped pair shows the wrong picture. File names do not always
// follow the enumerators: kGagalCetakStrukIn, at 20, stands for
// "StrukGagalCetakTransaksiBatal.svg".
constexpr std::array<std::string_view, kIconCount> kFileNames = {
    "DownloadingFirmwareUpdate.svg",
    "UpdateFailed.svg",
    "BerhasilMemanggilPetugas.svg",
    "GagalMemanggilPetugas.svg",
    "KartuTidakDidukung.svg",
    "KendaraanLainTelahMasukLokasiParkir.svg",
    "KendaraanMasihDidalam.svg",
    "KendaraanSudahKeluar.svg",
    "KendaraanTerkunci.svg",
    "KendaraanTidakSesuai.svg",
    "KendaraanTidakTerdaftar.svg",
    "KuotaKendaraanPenuh.svg",
    "MembershipBerakhir.svg",
    "PembayaranQRIS.svg",
    "LPRTidakTerdeteksi.svg",
    "PrinterTidakTerhubung.svg",
    "ProsesMemanggilPetugas.svg",
    "SaldoTidakCukup.svg",
    "ScannerTidakTerhubung.svg",
    "StatusKendaraanTidakDitemukan.svg",
    "StrukGagalCetakTransaksiBatal.svg",
    "SystemUpdate.svg",
    "TapKartuKembali.svg",
    "TekanTombolBantuan.svg",
    "TempelKartuAtauTekanTombolTiket.svg",
    "TempelKartuScanTiket.svg",
    "TiketAtauKartuSudahDigunakan.svg",
    "TransaksiBerhasilStrukGagalCetak.svg",
    "TransaksiBerhasil.svg",
    "TransaksiGagal.svg",
    "TransaksiTidakDitemukan.svg",
    "alert.svg",
};

// Written once by InitIcons at start, before the tasks that read them exist.
struct IconSet {
    // Kept with its trailing slash, so a file name can be appended directly.
    std::string base;
    std::array<std::string, kIconCount> urls;
};

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other globals. The language makes its construction thread-safe, but not later changes to its
// contents.
IconSet& Storage() {
    static IconSet set;
    return set;
}

}  // namespace

// Calling it again rewrites the strings in place, so references handed out earlier would show the
// new addresses.
void InitIcons(const config::Config& cfg) {
    IconSet& set = Storage();
    // The slash before the folder is added here, so a BaseUrl that already ends in one gives a
    // double slash.
    set.base = cfg.BaseUrl + "/icon-virerud/";
    // Index 31, kAlert, becomes the base followed by "alert.svg".
    for (std::size_t i = 0; i < kIconCount; ++i) set.urls[i] = set.base + std::string(kFileNames[i]);
}

const std::string& IconBaseUrl() { return Storage().base; }

// The accessors return references into the static set, so callers can hold them without copying
// for as long as the program's statics live.
const std::string& DownloadFirmware() { return Storage().urls[kDownloadFirmware]; }
const std::string& UpdateFailed() { return Storage().urls[kUpdateFailed]; }
const std::string& BerhasilMemanggilPetugas() { return Storage().urls[kBerhasilMemanggilPetugas]; }
const std::string& GagalMemanggilPetugas() { return Storage().urls[kGagalMemanggilPetugas]; }
const std::string& KartuTidakDidukung() { return Storage().urls[kKartuTidakDidukung]; }
const std::string& KendaraanLainTelahMasuk() { return Storage().urls[kKendaraanLainTelahMasuk]; }
const std::string& KendaraanMasihDidalam() { return Storage().urls[kKendaraanMasihDidalam]; }
const std::string& KendaraanSudahKeluar() { return Storage().urls[kKendaraanSudahKeluar]; }
const std::string& KendaraanTerkunci() { return Storage().urls[kKendaraanTerkunci]; }
const std::string& KendaraanTidakSesuai() { return Storage().urls[kKendaraanTidakSesuai]; }
const std::string& KendaraanTidakTerdaftar() { return Storage().urls[kKendaraanTidakTerdaftar]; }
const std::string& KuotaKendaraanPenuh() { return Storage().urls[kKuotaKendaraanPenuh]; }
const std::string& MembershipBerakhir() { return Storage().urls[kMembershipBerakhir]; }
const std::string& PembayaranQRIS() { return Storage().urls[kPembayaranQRIS]; }
const std::string& LPRTidakTerdeteksi() { return Storage().urls[kLPRTidakTerdeteksi]; }
const std::string& PrinterTidakTerhubung() { return Storage().urls[kPrinterTidakTerhubung]; }
const std::string& ProsesMemanggilPetugas() { return Storage().urls[kProsesMemanggilPetugas]; }
const std::string& SaldoTidakCukup() { return Storage().urls[kSaldoTidakCukup]; }
const std::string& ScannerTidakTerhubung() { return Storage().urls[kScannerTidakTerhubung]; }
const std::string& KendaraanTidakDitemukan() { return Storage().urls[kKendaraanTidakDitemukan]; }
const std::string& GagalCetakStrukIn() { return Storage().urls[kGagalCetakStrukIn]; }
const std::string& SystemUpdate() { return Storage().urls[kSystemUpdate]; }
const std::string& TapKartuKembali() { return Storage().urls[kTapKartuKembali]; }
const std::string& TekanTombolBantuan() { return Storage().urls[kTekanTombolBantuan]; }
const std::string& TempelKartuAtauTombolTiket() { return Storage().urls[kTempelKartuAtauTombolTiket]; }
const std::string& TempelKartuAtauScanTiket() { return Storage().urls[kTempelKartuAtauScanTiket]; }
const std::string& TiketKartuSudahDigunakan() { return Storage().urls[kTiketKartuSudahDigunakan]; }
// Position 27 holds "TransaksiBerhasilStrukGagalCetak.svg", a different picture from the one
// GagalCetakStrukIn returns, so the two are not interchangeable.
const std::string& GagalCetakStrukOut() { return Storage().urls[kGagalCetakStrukOut]; }
const std::string& TransaksiBerhasil() { return Storage().urls[kTransaksiBerhasil]; }
const std::string& TransaksiGagal() { return Storage().urls[kTransaksiGagal]; }
const std::string& TransaksiTidakDitemukan() { return Storage().urls[kTransaksiTidakDitemukan]; }
const std::string& Alert() { return Storage().urls[kAlert]; }

}  // namespace virerud::icons
