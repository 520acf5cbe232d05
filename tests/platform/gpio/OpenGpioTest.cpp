/*
 * Runs OpenGpio on ordinary files in place of hardware, choosing the driver by a "kind:path"
 * string. Each test builds its files in a directory of its own, opens a driver on one and then
 * compares the driver's calls with the raw bytes on disk. PutByte plays the outside world changing
 * an input and ByteAt sees what the driver wrote, each through its own short-lived descriptor, so
 * a match shows that the driver works on the file itself and not on a private copy. A file must
 * have its full size before it is opened, because a short one is refused.
 */
#include "platform/gpio/BcmGpio.hpp"
#include "platform/gpio/OpenGpio.hpp"
#include "platform/gpio/SimGpio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace virerud::platform::gpio;
namespace fs = std::filesystem;

namespace {

class GpioFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run side by side out of each
        // other's files.
        dir = fs::temp_directory_path() /
              ("gpio-open-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string MakeFile(const std::string& name, std::size_t size, unsigned char fill = 0) {
        const auto path = (dir / name).string();
        // The unnamed stream closes at the end of this statement, so the bytes are in the file
        // before the path is handed out.
        std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>(fill));
        return path;
    }
    static unsigned char ByteAt(const std::string& path, off_t offset) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        // No test expects 0xEE, so a failed read cannot pass for a real value such as 0.
        unsigned char b = 0xEE;
        EXPECT_EQ(::pread(fd, &b, 1, offset), 1);
        ::close(fd);
        return b;
    }
    static void PutByte(const std::string& path, off_t offset, unsigned char b) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, &b, 1, offset), 1);
        ::close(fd);
    }
    fs::path dir;
};

TEST_F(GpioFiles, OpeningFailuresSayWhy) {
    const std::string shortFile = MakeFile("short", 100, 1);
    struct Case { std::string selection; std::string reason; };
    // The first four selections are well formed and fail on the file, as absent or too short. The
    // last three fail on the string itself: an unknown kind, no path, and no kind.
    const Case cases[] = {
        {"sim:" + (dir / "missing").string(), "No such file or directory"},
        {"bcm:" + (dir / "missing").string(), "No such file or directory"},
        {"sim:" + shortFile, "100 bytes"},
        {"bcm:" + shortFile, "100 bytes"},
        {"usb:/dev/x", "bcm:PATH or sim:PATH"},
        {"sim:", "bcm:PATH or sim:PATH"},
        {"/dev/gpiomem", "bcm:PATH or sim:PATH"},
    };
    for (const Case& c : cases) {
        auto opened = OpenGpio(c.selection);
        ASSERT_FALSE(opened.has_value()) << c.selection;
        EXPECT_NE(opened.error().text.find(c.reason), std::string::npos) << c.selection << ": " << opened.error().text;
    }
}

TEST_F(GpioFiles, SimulatedFileCarriesLevelsOutputsModesAndPulls) {
    const std::string path = MakeFile("gpio", SimGpio::kFileSize, 0);
    PutByte(path, 5, 1);
    auto gpio = OpenGpio("sim:" + path);
    ASSERT_TRUE(gpio.has_value()) << gpio.error().text;
    EXPECT_TRUE((*gpio)->Read(5));
    EXPECT_FALSE((*gpio)->Read(6));
    PutByte(path, 5, 0);  // the virtual board pulls it low
    EXPECT_FALSE((*gpio)->Read(5));

    (*gpio)->SetPullUp(17);
    (*gpio)->SetOutput(18);
    (*gpio)->Write(18, true);
    // The file has one byte per pin in sections of 64: levels from 0, outputs from 64, modes from
    // 128, pulls from 192. The pull of pin 17 is therefore byte 209 and the mode of pin 18 is byte
    // 146.
    EXPECT_EQ(ByteAt(path, 192 + 17), 2);
    EXPECT_EQ(ByteAt(path, 128 + 18), 1);
    EXPECT_EQ(ByteAt(path, 64 + 18), 1);
    EXPECT_EQ(ByteAt(path, 128 + 17), 0);
    (*gpio)->Write(18, false);
    EXPECT_EQ(ByteAt(path, 64 + 18), 0);

    // Pins beyond the file's 64 never reach another section.
    (*gpio)->Write(64, true);
    (*gpio)->SetOutput(100);
    EXPECT_TRUE((*gpio)->Read(200));
    // Without a range check, writing pin 64 would land on 64 + 64 = 128, the mode of pin 0, and
    // setting the mode of pin 100 would land on 228, the pull of pin 36.
    EXPECT_EQ(ByteAt(path, 128), 0);
    EXPECT_EQ(ByteAt(path, 228), 0);
}

TEST_F(GpioFiles, MappedRegisterBlockFromAFile) {
    const std::string path = MakeFile("gpiomem", 4096, 0);
    const std::string compatible = MakeFile("compatible", 0);
    // The explicit length keeps both NUL-terminated names; without it the string would end at the
    // first NUL.
    std::ofstream(compatible, std::ios::binary) << std::string("raspberrypi,3-model-b\0brcm,bcm2837\0", 35);

    auto gpio = OpenGpio("bcm:" + path, compatible);
    ASSERT_TRUE(gpio.has_value()) << gpio.error().text;
    auto* bcm = dynamic_cast<BcmGpio*>(gpio->get());
    ASSERT_NE(bcm, nullptr);
    EXPECT_EQ(bcm->method(), BcmPullMethod::ClockedGppud);

    PutByte(path, 0x34 + 2, 0x01);  // GPLEV0 bit 16
    EXPECT_TRUE(bcm->Read(16));
    EXPECT_FALSE(bcm->Read(15));
    bcm->Write(9, true);  // GPSET0 bit 9
    // Registers are little-endian, so bit 9 is bit 1 of the second byte, which gives 0x02.
    EXPECT_EQ(ByteAt(path, 0x1C + 1), 0x02);

    // No device tree to go by: the register block decides.
    auto noTree = OpenGpio("bcm:" + path, (dir / "no-such-compatible").string());
    ASSERT_TRUE(noTree.has_value());
    // The same file gave ClockedGppud while the compatible list could be read, so that list
    // outranks what the registers suggest.
    EXPECT_EQ(dynamic_cast<BcmGpio*>(noTree->get())->method(), BcmPullMethod::PupPdnCntrl);
}

}  // namespace
