#include "board/Devices.hpp"

#include "platform/gpio/GpioBackend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using virerud::board::Board;
using virerud::board::Devices;

std::string SimGpioFile() {
    const auto path = std::filesystem::path(::testing::TempDir()) / "devices-gpio.bin";
    std::ofstream(path, std::ios::binary) << std::string(256, '\1');
    return path.string();
}

// The block opened first thing (for the relays) is the one the sampler gets: opened once.
TEST(Devices, GpioIsOpenedOnceAndHandedOverWhole) {
    Devices devices(Board{.gpio = "sim:" + SimGpioFile()});
    auto* early = devices.OpenGpio();
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(devices.OpenGpio(), early);
    auto taken = devices.TakeGpio();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->get(), early);
    EXPECT_FALSE(devices.TakeGpio().has_value());
}

TEST(Devices, GpioThatCannotOpenTellsWhyWhenTaken) {
    Devices devices(Board{.gpio = "sim:/nonexistent/gpio.bin"});
    EXPECT_EQ(devices.OpenGpio(), nullptr);
    auto taken = devices.TakeGpio();
    ASSERT_FALSE(taken.has_value());
    EXPECT_FALSE(taken.error().text.empty());
}

// A scanner backend we do not know is a scanner that never opens, not a crash at start.
TEST(Devices, UnknownScannerBackendNeverOpens) {
    for (const std::string selection : {"serial:/dev/ttyS0", "fifo:/nonexistent/qr.fifo"}) {
        Devices devices(Board{.qr = selection});
        auto opened = devices.QrScanner({})();
        ASSERT_FALSE(opened.has_value()) << selection;
        EXPECT_EQ(opened.error().kind, virerud::qr::ScannerError::Kind::Open) << selection;
    }
}

}  // namespace
