/*
 * Names each recorded prompt by its file path and gathers the paths in one array, so code can play
 * a single prompt or walk through them all. Everything is a compile-time constant and nothing here
 * checks that a file exists.
 */
#pragma once
// The recorded prompts, relative to the working directory (scripts/make-prompts makes them).

#include <array>
#include <string_view>

namespace virerud::audio::prompts {

// A string_view does not convert to std::string by itself, so a caller of Audio::Run has to build
// the string explicitly.
inline constexpr std::string_view SelamatDatang = "./media/v2/selamat_datang.mp3";
inline constexpr std::string_view SelamatJalan = "./media/v2/selamat_jalan.mp3";
inline constexpr std::string_view TapKartuAtauTombolTiket = "./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";
inline constexpr std::string_view TapKartuEmoneyAtauScanTiket =
    "./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3";
inline constexpr std::string_view GunakanQris = "./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3";
inline constexpr std::string_view TapKembaliKartu = "./media/v2/tap_kembali_kartu_anda.mp3";
inline constexpr std::string_view SaldoTidakCukup = "./media/v2/saldo_anda_tidak_cukup.mp3";
inline constexpr std::string_view KendaraanRawatInapPenuh = "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3";
inline constexpr std::string_view PlatTidakTerdeteksi = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3";
inline constexpr std::string_view PlatTidakTerdeteksiOut = "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3";

// The size is deduced from the list. A prompt added above has to be entered here by hand, or loops
// over the array miss it.
inline constexpr std::array All = {
    SelamatDatang,   SelamatJalan,    TapKartuAtauTombolTiket, TapKartuEmoneyAtauScanTiket, GunakanQris,
    TapKembaliKartu, SaldoTidakCukup, KendaraanRawatInapPenuh, PlatTidakTerdeteksi,         PlatTidakTerdeteksiOut,
};

}  // namespace virerud::audio::prompts
