#pragma once
// The Broadcom GPIO register block (BCM2835/2836/2837 and BCM2711), driven through a pointer to
// its first register: /dev/gpiomem mapped on a board, a plain array in a test. Only the word
// offsets and bit layouts live here; where the pointer comes from is the caller's business.

#include "platform/gpio/GpioBackend.hpp"
#include "platform/gpio/MappedMemory.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace virerud::platform::gpio {

// How the SoC sets a pin's pull resistor.
enum class BcmPullMethod {
    ClockedGppud,  // BCM2835/2836/2837: GPPUD + GPPUDCLK with settle waits
    PupPdnCntrl,   // BCM2711: two bits a pin in GPIO_PUP_PDN_CNTRL_REG0..3
};

// Register word indexes (byte offset / 4).
namespace bcm {
inline constexpr unsigned kGpfsel0 = 0x00 / 4;
inline constexpr unsigned kGpset0 = 0x1C / 4;
inline constexpr unsigned kGpclr0 = 0x28 / 4;
inline constexpr unsigned kGplev0 = 0x34 / 4;
inline constexpr unsigned kGppud = 0x94 / 4;
inline constexpr unsigned kGppudclk0 = 0x98 / 4;
inline constexpr unsigned kPupPdnCntrl0 = 0xE4 / 4;
inline constexpr unsigned kPupPdnCntrl3 = 0xF0 / 4;
// Words a register block must hold for every access above.
inline constexpr unsigned kBlockWords = kPupPdnCntrl3 + 1;
// What an unimplemented register of the older SoCs reads as ("gpio").
inline constexpr std::uint32_t kUnimplementedPattern = 0x6770696f;
}  // namespace bcm

// Chooses the pull method from the device tree's "compatible" text (NUL-separated names, may be
// empty when unreadable); when that names neither family, from what the 2711-only register reads.
BcmPullMethod DetectPullMethod(std::string_view compatible, const volatile std::uint32_t* registers);

// Waits at least 150 core cycles, the set-up and hold time of the clocked pull sequence.
void SpinWait150Cycles();

class BcmGpio : public GpioBackend {
public:
    // Drives the block at `registers` (at least bcm::kBlockWords words), which must outlive this
    // object. `settleWait` runs between the steps of the clocked pull sequence.
    BcmGpio(volatile std::uint32_t* registers, BcmPullMethod method,
            std::function<void()> settleWait = SpinWait150Cycles);
    // Drives a mapped block and keeps the mapping for as long as it lives.
    BcmGpio(MappedMemory mapping, BcmPullMethod method);

    void SetPullUp(unsigned pin) override;
    void SetOutput(unsigned pin) override;
    void Write(unsigned pin, bool high) override;
    bool Read(unsigned pin) override;

    BcmPullMethod method() const { return method_; }
    unsigned pinCount() const;

private:
    bool Valid(unsigned pin) const { return pin < pinCount(); }

    std::optional<MappedMemory> mapping_;
    volatile std::uint32_t* registers_;
    BcmPullMethod method_;
    std::function<void()> settleWait_;
};

}  // namespace virerud::platform::gpio
