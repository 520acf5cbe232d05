// The icon addresses are built from the configured back-end base URL.

#include "icons/Icons.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace virerud::icons {
namespace {

// Runs InitIcons once with a base URL that has a port, then calls each accessor in a table and
// compares the string it returns with the base, the icon folder and a literal file name.
TEST(Icons, AddressesAreTheBaseUrlThenIconFolderThenFileName) {
    config::Config cfg;
    // The base ends without a slash, so the one before the icon folder has to come from InitIcons.
    cfg.BaseUrl = "https://cloud.example:8443";
    InitIcons(cfg);
    EXPECT_EQ(IconBaseUrl(), "https://cloud.example:8443/icon-virerud/");
    // File names are spelled out because some differ from the accessor's name:
    // KendaraanLainTelahMasuk maps to KendaraanLainTelahMasukLokasiParkir.svg, and Alert to a
    // lower-case alert.svg. Deriving them from the names would give wrong expectations.
    const std::pair<std::function<const std::string&()>, const char*> expected[] = {
        {DownloadFirmware, "DownloadingFirmwareUpdate.svg"},
        {UpdateFailed, "UpdateFailed.svg"},
        {BerhasilMemanggilPetugas, "BerhasilMemanggilPetugas.svg"},
        {GagalMemanggilPetugas, "GagalMemanggilPetugas.svg"},
        {KartuTidakDidukung, "KartuTidakDidukung.svg"},
        {KendaraanLainTelahMasuk, "KendaraanLainTelahMasukLokasiParkir.svg"},
        {KendaraanMasihDidalam, "KendaraanMasihDidalam.svg"},
        {KendaraanSudahKeluar, "KendaraanSudahKeluar.svg"},
        {KendaraanTerkunci, "KendaraanTerkunci.svg"},
        {KendaraanTidakSesuai, "KendaraanTidakSesuai.svg"},
        {KendaraanTidakTerdaftar, "KendaraanTidakTerdaftar.svg"},
        {KuotaKendaraanPenuh, "KuotaKendaraanPenuh.svg"},
        {MembershipBerakhir, "MembershipBerakhir.svg"},
        {PembayaranQRIS, "PembayaranQRIS.svg"},
        {LPRTidakTerdeteksi, "LPRTidakTerdeteksi.svg"},
        {PrinterTidakTerhubung, "PrinterTidakTerhubung.svg"},
        {ProsesMemanggilPetugas, "ProsesMemanggilPetugas.svg"},
        {SaldoTidakCukup, "SaldoTidakCukup.svg"},
        {ScannerTidakTerhubung, "ScannerTidakTerhubung.svg"},
        {KendaraanTidakDitemukan, "StatusKendaraanTidakDitemukan.svg"},
        {GagalCetakStrukIn, "StrukGagalCetakTransaksiBatal.svg"},
        {SystemUpdate, "SystemUpdate.svg"},
        {TapKartuKembali, "TapKartuKembali.svg"},
        {TekanTombolBantuan, "TekanTombolBantuan.svg"},
        {TempelKartuAtauTombolTiket, "TempelKartuAtauTekanTombolTiket.svg"},
        {TempelKartuAtauScanTiket, "TempelKartuScanTiket.svg"},
        {TiketKartuSudahDigunakan, "TiketAtauKartuSudahDigunakan.svg"},
        {GagalCetakStrukOut, "TransaksiBerhasilStrukGagalCetak.svg"},
        {TransaksiBerhasil, "TransaksiBerhasil.svg"},
        {TransaksiGagal, "TransaksiGagal.svg"},
        {TransaksiTidakDitemukan, "TransaksiTidakDitemukan.svg"},
        {Alert, "alert.svg"},
    };
    // The prefix is a literal rather than IconBaseUrl(), so a wrong base cannot cancel out on both
    // sides. EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong icon.
    for (const auto& [icon, file] : expected) EXPECT_EQ(icon(), std::string("https://cloud.example:8443/icon-virerud/") + file);
}

}  // namespace
}  // namespace virerud::icons
