/*
 * Turns pin numbers into word indexes and bit positions in the Broadcom GPIO block and drives the
 * pins through volatile reads and writes. The pull method fixed at construction decides both how
 * SetPullUp works and how many pins count as valid. Each pin operation checks its pin against that
 * count before it touches a register. Pull and mode settings share a word with other pins.
 */
#include "platform/gpio/BcmGpio.hpp"

#include <utility>

namespace virerud::platform::gpio {

BcmPullMethod DetectPullMethod(std::string_view compatible, const volatile std::uint32_t* registers) {
    if (compatible.find("brcm,bcm2711") != std::string_view::npos) return BcmPullMethod::PupPdnCntrl;
    // The registers are left alone when a name matches; they are read just for a text that names
    // no known family.
    for (std::string_view older : {"brcm,bcm2835", "brcm,bcm2836", "brcm,bcm2837"})
        if (compatible.find(older) != std::string_view::npos) return BcmPullMethod::ClockedGppud;
    return registers[bcm::kPupPdnCntrl3] == bcm::kUnimplementedPattern ? BcmPullMethod::ClockedGppud
                                                                       : BcmPullMethod::PupPdnCntrl;
}

void SpinWait150Cycles() {
    // Each round reloads what the last one stored, so 150 rounds take well over 150 cycles.
    volatile unsigned sink = 0;
    for (unsigned i = 0; i < 150; ++i) sink = sink + 1;
}

BcmGpio::BcmGpio(volatile std::uint32_t* registers, BcmPullMethod method, std::function<void()> settleWait)
    : registers_(registers), method_(method), settleWait_(std::move(settleWait)) {}

// mapping_ is declared before registers_ and so is filled first; the address must come from the
// member, because the parameter has been moved from by then.
BcmGpio::BcmGpio(MappedMemory mapping, BcmPullMethod method)
    : mapping_(std::move(mapping)),
      registers_(static_cast<volatile std::uint32_t*>(mapping_->address())),
      method_(method),
      settleWait_(SpinWait150Cycles) {}

unsigned BcmGpio::pinCount() const { return method_ == BcmPullMethod::PupPdnCntrl ? 58 : 54; }

void BcmGpio::SetPullUp(unsigned pin) {
    if (!Valid(pin)) return;
    if (method_ == BcmPullMethod::PupPdnCntrl) {
        // 0 none, 1 up, 2 down.
        volatile std::uint32_t& reg = registers_[bcm::kPupPdnCntrl0 + pin / 16];
        // Pin 20 lands in the second register (20 / 16 = 1) at shift 8, so bits 8 and 9 change and
        // the other fifteen pins keep theirs.
        const unsigned shift = (pin % 16) * 2;
        reg = (reg & ~(3u << shift)) | (1u << shift);
        return;
    }
    // Control signal first (2 = up), clock it into the pin, then remove both.
    registers_[bcm::kGppud] = 2;
    settleWait_();
    registers_[bcm::kGppudclk0 + pin / 32] = 1u << (pin % 32);
    settleWait_();
    registers_[bcm::kGppud] = 0;
    registers_[bcm::kGppudclk0 + pin / 32] = 0;
}

void BcmGpio::SetOutput(unsigned pin) {
    if (!Valid(pin)) return;
    volatile std::uint32_t& reg = registers_[bcm::kGpfsel0 + pin / 10];
    // Ten pins share a word, three bits each: pin 17 uses word 1 at shift 21. All three bits are
    // cleared first, so an earlier mode cannot mix with the 1 for output.
    const unsigned shift = (pin % 10) * 3;
    reg = (reg & ~(7u << shift)) | (1u << shift);
}

void BcmGpio::Write(unsigned pin, bool high) {
    if (!Valid(pin)) return;
    // Set and clear registers act only on the bits written as 1.
    registers_[(high ? bcm::kGpset0 : bcm::kGpclr0) + pin / 32] = 1u << (pin % 32);
}

bool BcmGpio::Read(unsigned pin) {
    if (!Valid(pin)) return true;
    return (registers_[bcm::kGplev0 + pin / 32] & (1u << (pin % 32))) != 0;
}

}  // namespace virerud::platform::gpio
