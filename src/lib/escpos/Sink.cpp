/*
 * Turns the printer selection text into a concrete sink, and answers the presence check by
 * building such a sink for one question.
 */
#include "lib/escpos/Sink.hpp"

#include "lib/escpos/DirSink.hpp"
#include "lib/escpos/UsbSink.hpp"
#include "lib/logger/GoFormat.hpp"

#include <fmt/format.h>


namespace virerud::escpos {

std::string NotFoundText(std::uint16_t vid, std::uint16_t pid) {
    return logger::Sprintf("device %s:%s not found", fmt::format("{:04x}", vid), fmt::format("{:04x}", pid));
}

Result<std::unique_ptr<Sink>> NewSink(std::string_view selection, const UsbAddress& address) {
    if (selection.empty() || selection == "usb") return std::make_unique<UsbSink>(address);
    // The length test sends a bare "dir:" with no path to the error below.
    if (selection.starts_with("dir:") && selection.size() > 4)
        return std::make_unique<DirSink>(std::filesystem::path(selection.substr(4)), address);
    return Fail(fmt::format("VIRERUD_PRINTER \"{}\" is neither \"usb\" nor \"dir:PATH\"", selection));
}

bool CheckConnection(std::string_view selection, std::uint16_t vid, std::uint16_t pid) {
    auto sink = NewSink(selection, UsbAddress{.vid = vid, .pid = pid});
    // A selection that cannot be parsed also reads as not connected; the sink is tested before it
    // is dereferenced.
    return sink && (*sink)->Connected();
}

}  // namespace virerud::escpos
