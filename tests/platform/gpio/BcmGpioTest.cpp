/*
 * Runs the GPIO register code on a block of ordinary memory and compares whole registers, so that
 * a stray write shows as well as a missing one. Each test fills a Block, hands its base to BcmGpio
 * with a pull method and, where waits matter, a callback, then calls the pin methods and looks at
 * the words. Memory has none of the side effects of the chip: set and clear registers simply keep
 * what was last written, and levels are whatever the test put there.
 */
#include "platform/gpio/BcmGpio.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace virerud::platform::gpio;

namespace {

// A register block as the SoC lays it out, in plain memory.
struct Block {
    // All words start at zero, so any that is not zero afterwards was written by the test or the
    // code.
    std::array<std::uint32_t, 64> regs{};
    volatile std::uint32_t* base() { return regs.data(); }
};

TEST(BcmGpio, FunctionSelectSetsOnlyThePinsThreeBits) {
    // The pins sit at the edges of the ten-pin words: 9 ends word 0, 10 begins word 1 and 53 is
    // the last pin.
    for (unsigned pin : {0u, 9u, 10u, 17u, 27u, 53u}) {
        Block b;
        // Every field starts as ALT3 (0b111) so a stray write to a neighbour shows.
        for (unsigned w = 0; w < 6; ++w) b.regs[w] = 0x3FFFFFFF;
        BcmGpio gpio(b.base(), BcmPullMethod::PupPdnCntrl);
        gpio.SetOutput(pin);
        const unsigned shift = (pin % 10) * 3;
        for (unsigned w = 0; w < 6; ++w) {
            // Pin 17 is in word 1 at shift 21. Its three bits are cleared and then set to 001,
            // output; setting without clearing would leave 111.
            const std::uint32_t want = w == pin / 10 ? (0x3FFFFFFFu & ~(7u << shift)) | (1u << shift) : 0x3FFFFFFFu;
            EXPECT_EQ(b.regs[bcm::kGpfsel0 + w], want) << "pin " << pin << " word " << w;
        }
    }
}

TEST(BcmGpio, WriteUsesSetAndClearRegistersOfThePinsBank) {
    struct Case { unsigned pin; bool high; unsigned word; std::uint32_t mask; };
    // Bank and bit come from dividing by 32: pin 53 is bit 21 of the second word. Low is written
    // as a 1 in the clear register.
    for (const Case c : {Case{4, true, bcm::kGpset0, 1u << 4}, Case{31, true, bcm::kGpset0, 1u << 31},
                         Case{32, true, bcm::kGpset0 + 1, 1u}, Case{53, false, bcm::kGpclr0 + 1, 1u << 21},
                         Case{4, false, bcm::kGpclr0, 1u << 4}}) {
        Block b;
        BcmGpio gpio(b.base(), BcmPullMethod::ClockedGppud);
        gpio.Write(c.pin, c.high);
        // The mask holds the pin's bit alone, as zeros in these registers change nothing on the
        // chip.
        for (unsigned w = 0; w < b.regs.size(); ++w)
            EXPECT_EQ(b.regs[w], w == c.word ? c.mask : 0u) << "pin " << c.pin << " word " << w;
    }
}

TEST(BcmGpio, ReadTakesTheLevelBitOfThePinsBank) {
    Block b;
    b.regs[bcm::kGplev0] = 1u << 17;
    b.regs[bcm::kGplev0 + 1] = 1u << (40 - 32);
    BcmGpio gpio(b.base(), BcmPullMethod::ClockedGppud);
    EXPECT_TRUE(gpio.Read(17));
    EXPECT_FALSE(gpio.Read(18));
    EXPECT_FALSE(gpio.Read(8));  // pin 40's bit in the first bank
    EXPECT_TRUE(gpio.Read(40));
    EXPECT_FALSE(gpio.Read(41));
}

TEST(BcmGpio, PullUpOn2711WritesTwoBitsAndKeepsNeighbours) {
    struct Case { unsigned pin; unsigned word; unsigned shift; };
    // Sixteen pins share a word, two bits each: pin 57 is the tenth of word 3, hence shift 18.
    for (const Case c : {Case{0, 0, 0}, Case{17, 1, 2}, Case{31, 1, 30}, Case{57, 3, 18}}) {
        Block b;
        // Every pin pulled down (0b10) beforehand.
        for (unsigned w = 0; w < 4; ++w) b.regs[bcm::kPupPdnCntrl0 + w] = 0xAAAAAAAA;
        // Fails the test if the code waits at all.
        BcmGpio gpio(b.base(), BcmPullMethod::PupPdnCntrl, [] { FAIL() << "2711 needs no clocked sequence"; });
        gpio.SetPullUp(c.pin);
        for (unsigned w = 0; w < 4; ++w) {
            const std::uint32_t want =
                w == c.word ? (0xAAAAAAAAu & ~(3u << c.shift)) | (1u << c.shift) : 0xAAAAAAAAu;
            EXPECT_EQ(b.regs[bcm::kPupPdnCntrl0 + w], want) << "pin " << c.pin << " word " << w;
        }
        EXPECT_EQ(b.regs[bcm::kGppud], 0u);
    }
}

TEST(BcmGpio, PullUpOn2835ClocksControlIntoThePinBetweenWaits) {
    struct Snapshot { std::uint32_t pud, clk0, clk1; };
    for (unsigned pin : {4u, 40u}) {
        Block b;
        std::vector<Snapshot> atWaits;
        // Copies the registers at each wait, the only moments at which the steps between can be
        // seen.
        BcmGpio gpio(b.base(), BcmPullMethod::ClockedGppud, [&] {
            atWaits.push_back({b.regs[bcm::kGppud], b.regs[bcm::kGppudclk0], b.regs[bcm::kGppudclk0 + 1]});
        });
        gpio.SetPullUp(pin);
        const std::uint32_t bit = 1u << (pin % 32);
        ASSERT_EQ(atWaits.size(), 2u) << pin;
        // Control set to "up" before the clock, clock held through the second wait, both removed after.
        EXPECT_EQ(atWaits[0].pud, 2u);
        EXPECT_EQ(atWaits[0].clk0 | atWaits[0].clk1, 0u);
        EXPECT_EQ(atWaits[1].pud, 2u);
        EXPECT_EQ(atWaits[1].clk0, pin < 32 ? bit : 0u) << pin;
        EXPECT_EQ(atWaits[1].clk1, pin < 32 ? 0u : bit) << pin;
        EXPECT_EQ(b.regs[bcm::kGppud], 0u);
        EXPECT_EQ(b.regs[bcm::kGppudclk0], 0u);
        EXPECT_EQ(b.regs[bcm::kGppudclk0 + 1], 0u);
        // The pull register of the other method must stay untouched.
        EXPECT_EQ(b.regs[bcm::kPupPdnCntrl0 + 1], 0u);
    }
}

TEST(BcmGpio, PinsBeyondTheBlockTouchNothingAndReadHigh) {
    struct Case { BcmPullMethod method; unsigned pin; };
    // The first pins past the end: 54 for the clocked method, 58 for the other.
    for (const Case c : {Case{BcmPullMethod::ClockedGppud, 54}, Case{BcmPullMethod::PupPdnCntrl, 58},
                         Case{BcmPullMethod::PupPdnCntrl, 255}}) {
        Block b;
        BcmGpio gpio(b.base(), c.method, [] {});
        gpio.SetOutput(c.pin);
        gpio.SetPullUp(c.pin);
        gpio.Write(c.pin, true);
        gpio.Write(c.pin, false);
        // The memory is all zero, so high cannot have been read from it.
        EXPECT_TRUE(gpio.Read(c.pin));
        for (unsigned w = 0; w < b.regs.size(); ++w) EXPECT_EQ(b.regs[w], 0u) << c.pin << " word " << w;
    }
}

TEST(BcmGpio, PullMethodFromDeviceTreeElseFromThe2711Register) {
    using namespace std::string_literals;
    struct Case { std::string compatible; std::uint32_t reg3; BcmPullMethod want; };
    // A named chip decides even against the register: bcm2711 wins over the unimplemented pattern.
    // The s suffix keeps the zero bytes that separate the names.
    const Case cases[] = {
        {"raspberrypi,4-model-b\0brcm,bcm2711\0"s, bcm::kUnimplementedPattern, BcmPullMethod::PupPdnCntrl},
        {"raspberrypi,3-model-b\0brcm,bcm2837\0"s, 0, BcmPullMethod::ClockedGppud},
        {"raspberrypi,model-zero\0brcm,bcm2835\0"s, 0, BcmPullMethod::ClockedGppud},
        {"", bcm::kUnimplementedPattern, BcmPullMethod::ClockedGppud},
        {"", 0x00005555, BcmPullMethod::PupPdnCntrl},
        {"some,board\0"s, bcm::kUnimplementedPattern, BcmPullMethod::ClockedGppud},
    };
    for (const Case& c : cases) {
        Block b;
        b.regs[bcm::kPupPdnCntrl3] = c.reg3;
        // c_str() prints up to the first zero byte, so a failure shows the first name.
        EXPECT_EQ(DetectPullMethod(c.compatible, b.base()), c.want) << c.compatible.c_str() << " " << c.reg3;
    }
}

}  // namespace
