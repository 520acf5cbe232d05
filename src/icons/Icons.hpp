#pragma once
// The addresses of the display's alert icons: the back end's base URL from config.yaml, then
// "/icon-virerud/", then the file name. Built once at start, before any alert can be shown, and
// only read afterwards; they do not follow later changes of the back-end URL.

#include "config/Config.hpp"

#include <string>
#include <string_view>

namespace virerud::icons {

void InitIcons(const config::Config& cfg);

// The icon base URL, "<base_url>/icon-virerud/".
const std::string& IconBaseUrl();

const std::string& DownloadFirmware();
const std::string& UpdateFailed();
const std::string& BerhasilMemanggilPetugas();
const std::string& GagalMemanggilPetugas();
const std::string& KartuTidakDidukung();
const std::string& KendaraanLainTelahMasuk();
const std::string& KendaraanMasihDidalam();
const std::string& KendaraanSudahKeluar();
const std::string& KendaraanTerkunci();
const std::string& KendaraanTidakSesuai();
const std::string& KendaraanTidakTerdaftar();
const std::string& KuotaKendaraanPenuh();
const std::string& MembershipBerakhir();
const std::string& PembayaranQRIS();
const std::string& LPRTidakTerdeteksi();
const std::string& PrinterTidakTerhubung();
const std::string& ProsesMemanggilPetugas();
const std::string& SaldoTidakCukup();
const std::string& ScannerTidakTerhubung();
const std::string& KendaraanTidakDitemukan();
const std::string& GagalCetakStrukIn();
const std::string& SystemUpdate();
const std::string& TapKartuKembali();
const std::string& TekanTombolBantuan();
const std::string& TempelKartuAtauTombolTiket();
const std::string& TempelKartuAtauScanTiket();
const std::string& TiketKartuSudahDigunakan();
const std::string& GagalCetakStrukOut();
const std::string& TransaksiBerhasil();
const std::string& TransaksiGagal();
const std::string& TransaksiTidakDitemukan();
const std::string& Alert();

}  // namespace virerud::icons
