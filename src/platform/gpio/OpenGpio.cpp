/*
 * Splits a selection such as "sim:PATH" at its first colon and returns the matching backend behind
 * the common interface. The simulated one opens its file directly; the Broadcom one maps the
 * registers first, then finds the pull method from the device tree text or the registers
 * themselves. Errors from either path are passed on unchanged.
 */
#include "platform/gpio/OpenGpio.hpp"

#include "platform/gpio/BcmGpio.hpp"
#include "platform/gpio/SimGpio.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace virerud::platform::gpio {

namespace {

// /dev/gpiomem exposes one page holding the GPIO block.
constexpr std::size_t kGpioMemLength = 4096;

// A file that cannot be opened gives an empty string, which makes DetectPullMethod fall back to
// the registers.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Result<std::unique_ptr<GpioBackend>> OpenGpio(std::string_view selection, const std::string& compatiblePath) {
    const auto colon = selection.find(':');
    const std::string_view kind = selection.substr(0, colon);
    // Later colons stay in the path: "sim:/tmp/a:b" opens "/tmp/a:b".
    const std::string path(colon == std::string_view::npos ? std::string_view{} : selection.substr(colon + 1));
    if (colon == std::string_view::npos || path.empty() || (kind != "bcm" && kind != "sim"))
        return Fail(fmt::format("invalid GPIO selection \"{}\": want bcm:PATH or sim:PATH", selection));

    if (kind == "sim") {
        auto sim = SimGpio::Open(path);
        if (!sim) return std::unexpected(sim.error());
        return std::make_unique<SimGpio>(std::move(*sim));
    }
    auto mapping = MappedMemory::Open(path, kGpioMemLength);
    if (!mapping) return std::unexpected(mapping.error());
    // Detection reads through the mapping, so it has to finish before the mapping is moved into
    // the backend.
    const auto method =
        DetectPullMethod(ReadWhole(compatiblePath), static_cast<const volatile std::uint32_t*>(mapping->address()));
    return std::make_unique<BcmGpio>(std::move(*mapping), method);
}

}  // namespace virerud::platform::gpio
