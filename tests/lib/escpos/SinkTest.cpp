/*
 * Sends print jobs to a folder or to USB and checks file naming, selection strings and error
 * texts. A folder sink writes one numbered file per job, so the tests can read back the exact
 * bytes. Both sinks report an absent target with the same "not found" text, which lets a folder
 * play the part of a printer. The selection string decides which sink the writer and the
 * connection check use.
 */
#include "lib/escpos/DirSink.hpp"
#include "lib/escpos/Sink.hpp"
#include "lib/escpos/UsbSink.hpp"
#include "lib/escpos/Writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace virerud::escpos {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Error texts print these ids as four hex digits each, here 0416:5011.
constexpr UsbAddress kPrinter{.vid = 0x0416, .pid = 0x5011};

Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Listing the folder opens a descriptor that is counted too. It adds the same amount to each call,
// so comparing two results stays valid.
std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class DirSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folder.
        dir_ = fs::temp_directory_path() / ("escpos-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DirSinkTest, JobsAreNumberedAfterTheHighestExisting) {
    DirSink sink(dir_, kPrinter);
    ASSERT_TRUE(sink.Send(Bytes{1, 2, 3}));
    EXPECT_EQ(ReadFile(dir_ / "job-0001.bin"), (Bytes{1, 2, 3}));

    // Gaps, other files and odd names do not disturb the numbering.
    std::ofstream(dir_ / "job-0041.bin") << "x";
    std::ofstream(dir_ / "job-9999.txt") << "x";
    std::ofstream(dir_ / "job-abc.bin") << "x";
    std::ofstream(dir_ / "notes") << "x";
    // The highest number among names of the right form is 41, so this job becomes 42. The .txt
    // file with 9999 and the name without digits do not count.
    ASSERT_TRUE(sink.Send(Bytes{0x1B, 0x6D}));
    EXPECT_EQ(ReadFile(dir_ / "job-0042.bin"), (Bytes{0x1B, 0x6D}));

    // Past four digits the name simply grows.
    std::ofstream(dir_ / "job-9999.bin") << "x";
    // An empty job still produces a file. Its number follows 9999 as a number, not as text, and so
    // becomes 10000.
    ASSERT_TRUE(sink.Send(Bytes{}));
    EXPECT_TRUE(fs::exists(dir_ / "job-10000.bin"));
    EXPECT_EQ(HighestJobNumber(dir_), 10000u);

    // Nothing but the jobs is left behind.
    std::size_t files = std::distance(fs::directory_iterator(dir_), {});
    // Five files were made by hand and three by Send; a leftover temporary file would raise the
    // count.
    EXPECT_EQ(files, 8u);
}

TEST_F(DirSinkTest, MissingFolderIsAnUnpluggedPrinter) {
    DirSink sink(dir_ / "absent", kPrinter);
    EXPECT_FALSE(sink.Connected());
    auto r = sink.Send(Bytes{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "device 0416:5011 not found");

    DirSink present(dir_, kPrinter);
    EXPECT_TRUE(present.Connected());
}

TEST_F(DirSinkTest, SelectionChoosesTheSinkForWriterAndConnectionCheck) {
    const std::string selection = "dir:" + dir_.string();
    EXPECT_TRUE(CheckConnection(selection, 0x0416, 0x5011));

    Writer w = NewWriter(selection, 0x0416, 0x5011, 1, 0, 0);
    w.SetBold(true);
    w.Cut();
    // Done hands over the collected bytes as one job: three for bold, then two for the cut.
    ASSERT_TRUE(w.Done());
    EXPECT_EQ(ReadFile(dir_ / "job-0001.bin"), (Bytes{0x1B, 0x45, 0x01, 0x1B, 0x6D}));

    fs::remove_all(dir_);
    EXPECT_FALSE(CheckConnection(selection, 0x0416, 0x5011));
    // NewWriter still returns a writer when the folder is gone; the failure surfaces in Done.
    auto r = NewWriter(selection, 0x0416, 0x5011, 1, 0, 0).Done();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "device 0416:5011 not found");
}

TEST(SinkSelection, ParsesTheBoardForms) {
    struct Case {
        const char* selection;
        bool ok;
    };
    const Case cases[] = {{"", true}, {"usb", true}, {"dir:/tmp/x", true}, {"dir:", false}, {"serial", false},
                          {"USB", false}};
    // Success here means only that the string was understood, since no folder or printer is needed
    // for it. The match is case-sensitive, and "dir:" needs a path behind it.
    for (const auto& c : cases) EXPECT_EQ(NewSink(c.selection, kPrinter).has_value(), c.ok) << c.selection;

    auto r = NewWriter("lpt1", 0x0416, 0x5011, 1, 0, 0).Done();
    ASSERT_FALSE(r);
    // An unknown selection is carried by the writer until Done, whose text names the rejected
    // string.
    EXPECT_NE(r.error().text.find("lpt1"), std::string::npos);
}

// This machine has no USB bus: libusb starts, finds nothing and the printer is "not found".
TEST(UsbSink, AbsentPrinterIsNotFoundAndReleasesEverything) {
    // Taken before the USB calls and compared at the end, so a descriptor left open by any of the
    // failed attempts makes the test fail.
    const std::size_t before = OpenDescriptors();

    auto r = NewWriter("usb", 0x0416, 0x5011, 1, 0, 0).Done();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "device 0416:5011 not found");

    UsbSink sink(UsbAddress{.vid = 0xABCD, .pid = 0x0001});
    auto r2 = sink.Send(Bytes{1});
    ASSERT_FALSE(r2);
    // The ids are printed in lower case and padded with zeros, so pid 1 reads 0001.
    EXPECT_EQ(r2.error().text, "device abcd:0001 not found");
    EXPECT_FALSE(sink.Connected());
    EXPECT_FALSE(CheckConnection("usb", 0x0416, 0x5011));

    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace virerud::escpos
