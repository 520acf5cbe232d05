// The two documents as bytes, through the simulated printer that keeps each job in a file.

#include "global/Global.hpp"
#include "printer/Printer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace virerud::printer {
namespace {

// Points the printer at a directory, where each job becomes a file to compare byte by byte. The
// directory name holds only the process id, so tests in one process share it and SetUp clears it
// first.
class PrinterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Takes the greatest "job-" path in string order as the newest, which relies on job names that
    // sort in the order they were written. Without a job the result is an empty string.
    std::string LastJob() {
        std::string last;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().starts_with("job-") && e.path().string() > last) last = e.path().string();
        std::ifstream in(last, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The ESC/POS command that sets the size of a QR module, n dots. The length 7 is given because
    // the prefix contains a NUL.
    static std::string ModuleSize(std::uint8_t n) { return std::string("\x1d(k\x03\x00\x31\x43", 7) + static_cast<char>(n); }

    // Must stay above printer, which is built from it; members are initialised in the order they
    // are declared.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("printer-" + std::to_string(::getpid()));
    Printer printer{"dir:" + dir.string()};
};

TEST_F(PrinterFixture, TicketLayoutAndQrModuleSize) {
    // Two-byte values are sent low byte first: the left margin is 0x2a = 42 dots and the print
    // width is 0xf0 + 1 * 256 = 496. Each piece has an explicit length because of its NUL bytes.
    const std::string preamble = std::string("\x1b{\x00", 3) + std::string("\x1dL\x2a\x00", 4) +
                                 std::string("\x1dW\xf0\x01", 4) + std::string("\x1bt\x00", 3);
    TicketIn t{"TKT1", "Pintu Masuk", "2025-01-31 08:00:00", "B 1 AB", "Sim Park", std::string(27, 'q'), false};
    ASSERT_TRUE(printer.WriteIn(t).has_value());
    std::string job = LastJob();
    // Searching backwards from position 0 can match only at the very start, so nothing may be
    // printed before the set-up commands.
    EXPECT_EQ(job.rfind(preamble, 0), 0u);
    for (const char* line : {"TIKET MASUK\n", "Sim Park\n", "ID           : TKT1\n", "Pintu        : Pintu Masuk\n",
                             "Waktu Masuk  : 2025-01-31 08:00:00\n", "Plat Nomor   : B 1 AB\n",
                             "JANGAN TINGGALKAN STRUK DAN\n", "BARANG BERHARGA DI DALAM KENDARAAN ANDA\n"})
        EXPECT_NE(job.find(line), std::string::npos) << line;
    EXPECT_NE(job.find(ModuleSize(5)), std::string::npos);
    EXPECT_EQ(job.find("buku tamu"), std::string::npos);
    // The job ends by feeding five lines and cutting. The literal is split after \x1b because the
    // letter d would otherwise be read as another hex digit.
    EXPECT_EQ(job.substr(job.size() - 5), std::string("\x1b" "d\x05\x1bm", 5));

    // The second ticket differs in two ways: QR text of 26 characters in place of 27, and isOrlo
    // set. It must get modules of 8 in place of 5, and the guest book lines.
    t.qr = std::string(26, 'q');
    t.isOrlo = true;
    ASSERT_TRUE(printer.WriteIn(t).has_value());
    job = LastJob();
    EXPECT_NE(job.find(ModuleSize(8)), std::string::npos);
    EXPECT_NE(job.find("Scan QR untuk mengisi buku tamu\nsebelum keluar area parkir\n"), std::string::npos);
}

TEST_F(PrinterFixture, ReceiptCardLinesOnlyForPrepaidCard) {
    ReceiptOut r{"Cash", "TRX9", "Pintu Keluar out", "2025-01-31 08:00:00", "2025-01-31 09:00:00", "1 jam 0 menit 0.000 detik",
                 "Rp 5.000", "car", "B 1 AB", "Rp 45.000", "-", "-", "00005678", "0000000000001234"};
    ASSERT_TRUE(printer.WriteOut(r).has_value());
    std::string job = LastJob();
    // Five line feeds in a row: one ends the payment line, and four blank lines follow it.
    EXPECT_NE(job.find("Pembayaran     : Cash\n\n\n\n\n"), std::string::npos);
    EXPECT_EQ(job.find("Sisa Saldo"), std::string::npos);
    EXPECT_EQ(job.substr(job.size() - 5), std::string("\x1b" "d\x04\x1bm", 5));

    // Only the payment method changes. The balance and the ids were already filled in for the cash
    // receipt, so it is this text that brings out the card lines.
    r.paymentMethod = "Prepaid Card";
    ASSERT_TRUE(printer.WriteOut(r).has_value());
    job = LastJob();
    EXPECT_NE(job.find("Sisa Saldo     : Rp 45.000\nNo Kartu       : -\njenis Kartu    : -\n"
                       "Terminal ID    : 00005678\nMerchant ID    : 0000000000001234\n"),
              std::string::npos);
}

TEST_F(PrinterFixture, UnencodableLineIsLeftOutAndUnpluggedPrinterFails) {
    // The euro sign cannot be encoded for the printer. The whole line goes, label included, but
    // the lines after it still print and the job counts as a success.
    TicketIn t{"TKT1", "Pintu \u20ac", "2025-01-31 08:00:00", "B 1 AB", "Sim Park", "q", false};
    ASSERT_TRUE(printer.WriteIn(t).has_value());
    const std::string job = LastJob();
    EXPECT_EQ(job.find("Pintu        :"), std::string::npos);
    EXPECT_NE(job.find("Plat Nomor   : B 1 AB"), std::string::npos);

    // Removing the directory stands for pulling the plug. A write must fail then and not create
    // the directory again.
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(printer.CheckConnection());
    EXPECT_FALSE(printer.WriteIn(t).has_value());
}

}  // namespace
}  // namespace virerud::printer
