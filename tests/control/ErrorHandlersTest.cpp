/*
 * Feeds back-end failures to the controller's error handlers and checks what the lane shows, plays
 * and remembers. Failure turns a short text into a refusal or an unanswered call, the handler
 * under test reacts, and the test then reads the last alert, the prompts and the lane flags. The
 * flags are set to known values before a handler runs wherever the test checks them afterwards, so
 * that an untouched flag can be told from a changed one.
 */
#include "control/ControllerFixture.hpp"

#include "lane/Flag.hpp"

namespace virerud::control {
namespace {

// A code in digits is the back end's refusal with that code; any other text a call that got no answer.
backend::BackendError Failure(const std::string& code) {
    // The empty check is needed because find_first_not_of also returns npos for an empty text, and
    // std::stoll would then throw. "411" becomes Refusal(411), while "connection refused" goes on
    // as a call without an answer.
    if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos)
        return backend::BackendError::Refusal(std::stoll(code));
    return backend::BackendError::NoAnswer(code, false);
}

using lane::State;

// One row holds a code and gate type as input and the expected alert, prompt and flags as output.
struct LprCase {
    const char* code;
    const char* gateType;
    const char* message;  // empty: no alert
    const char* icon;
    const char* prompt;   // file name, empty: none
    State state;
    // Equals the value the test sets beforehand, so a row that leaves it out expects the handler
    // not to touch it. Only the two 311 rows expect false.
    bool lprCheckedAfter = true;
};

// The gate type matters as much as the code: 112 asks for a card or ticket at "in" but for payment
// at "out". The rows 4111 and 500 expect no alert, no prompt and an unchanged Processing state.
const LprCase kLprCases[] = {
    {"111", "in", "Silahkan tempelkan kartu atau tekan tombol tiket\nB 1 AB", "TempelKartuAtauTekanTombolTiket.svg",
     "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", State::Done},
    {"411", "out", "Silahkan tempelkan kartu atau scan tiket\nB 1 AB", "TempelKartuScanTiket.svg",
     "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", State::Done},
    {"112", "in", "Silakan tempelkan kartu atau tekan tombol tiket\nB 1 AB", "TempelKartuAtauTekanTombolTiket.svg",
     "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", State::Done},
    {"112", "out", "Membership overtime, mohon melakukan pembayaran biaya parkir", "", "", State::Done},
    {"113", "in",
     "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\nB 1 AB", "",
     "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", State::Done},
    {"114", "out", "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas", "", "", State::Ready},
    {"115", "in", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", "", "", State::Done},
    {"214", "in", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", "", "",
     State::Ready},
    {"311", "in", "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas", "",
     "maaf_plat_nomor_anda_tidak_terdeteksi.mp3", State::Ready, false},
    {"311", "out", "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas", "",
     "maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3", State::Ready, false},
    {"312", "in", "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas", "", "", State::Done},
    {"313", "out", "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas", "", "",
     State::Done},
    {"412", "in", "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas", "", "", State::Ready},
    {"412", "out", "Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.", "",
     "", State::Ready},
    {"4111", "in", "", "", "", State::Processing},
    {"500", "in", "", "", "", State::Processing},
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row as, for example,
// "112@in", which tells it from "112@out".
void PrintTo(const LprCase& c, std::ostream* os) { *os << c.code << "@" << c.gateType; }

class LprErrorHandlerTest : public ControllerFixture, public ::testing::WithParamInterface<LprCase> {};

TEST_P(LprErrorHandlerTest, AlertPromptAndState) {
    const LprCase& c = GetParam();
    SetGateType(c.gateType);
    {
        // The lock ends with this block, before the handler runs. The plate comes back as the last
        // line of messages such as the one for 111.
        std::scoped_lock lock(lane->transaction);
        lane->transaction.LicensePlate = "B 1 AB";
    }
    // Processing is the starting point, so Done and Ready in the table prove a change.
    lane->flag.SetCheckLprState(State::Processing);
    lane->flag.SetLPRCheckedStatus(true);

    controller->lprErrorHandler(Failure(c.code));

    const auto alert = LastScreen("/alert");
    if (std::string(c.message).empty()) {
        EXPECT_TRUE(alert.is_null()) << alert;
    } else {
        ASSERT_FALSE(alert.is_null());
        EXPECT_EQ(alert["message"], c.message);
        EXPECT_EQ(alert["custom_code"], c.code);
        // A row without an icon leaves the alert's icon unchecked; it does not demand that there
        // be none.
        if (std::string(c.icon).size()) {
            EXPECT_EQ(alert["icon_url"], std::string("http://icons.example/icon-virerud/") + c.icon);
        }
    }
    if (std::string(c.prompt).empty()) {
        // A prompt that should not come cannot be waited for, so a short pause gives a late one
        // the chance to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(mu);
        EXPECT_TRUE(prompts.empty());
    } else {
        const auto played = Prompts();
        ASSERT_EQ(played.size(), 1u);
        EXPECT_EQ(played[0], std::string("./media/v2/") + c.prompt);
    }
    EXPECT_EQ(lane->flag.GetCheckLprState(), c.state);
    EXPECT_EQ(lane->flag.GetLPRCheckedStatus(), c.lprCheckedAfter);
}

INSTANTIATE_TEST_SUITE_P(Codes, LprErrorHandlerTest, ::testing::ValuesIn(kLprCases));

TEST_F(ControllerFixture, GateInRefusalsAndTheGenericFailure) {
    struct Case { const char* code; const char* message; const char* shownCode; };
    // Named codes appear on the alert; the unlisted 911 and the unanswered call share one general
    // message with an empty code.
    const Case cases[] = {
        {"414", "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "414"},
        {"418", "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!", "418"},
        {"425", "Kartu Anda belum terdaftar pada sistem", "425"},
        {"911", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", ""},
        {"connection refused", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", ""},
    };
    for (const Case& c : cases) {
        controller->gateInErrorHandler(Failure(c.code));
        const auto alert = LastScreen("/alert");
        EXPECT_EQ(alert["message"], c.message) << c.code;
        EXPECT_EQ(alert["custom_code"], c.shownCode) << c.code;
    }
    // Read once after all five cases, so exactly one of them may play a prompt.
    const auto played = Prompts();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3");
}

TEST_F(ControllerFixture, RateRefusalsTellWhetherTheFlowGoesOn) {
    SetGateType("out");
    struct Case { const char* code; bool goOn; int stored; bool alert; };
    const Case cases[] = {{"114", false, 0, true},  {"313", false, 313, true}, {"411", false, 411, true},
                          {"413", false, 0, false}, {"424", true, 424, false}, {"611", true, 611, false},
                          {"612", true, 612, false}, {"912", false, 0, false}};
    for (const Case& c : cases) {
        // Cleared for each row, or the 411 stored by one row would still be there when 413 expects
        // 0.
        lane->flag.SetCheckParkingRateErrorCode(0);
        // The display keeps counting across rows, so only the difference belongs to this call.
        const std::size_t before = display.Count("/alert");
        EXPECT_EQ(controller->checkParkingRateErrorIdentification(Failure(c.code), "B 1 AB", "T1"), c.goOn) << c.code;
        EXPECT_EQ(lane->flag.GetCheckParkingRateErrorCode(), c.stored) << c.code;
        EXPECT_EQ(display.Count("/alert") - before, c.alert ? 1u : 0u) << c.code;
    }
    // The last row to raise an alert is 411, so this is its message, ending with the plate passed
    // in.
    EXPECT_EQ(LastScreen("/alert")["message"],
              "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\nB 1 AB");
}

}  // namespace
}  // namespace virerud::control
