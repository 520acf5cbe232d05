/*
 * Turns the selection text into a function that opens the chosen device anew at each call, so a
 * lost device can be opened again. Ids and path are copied into it, so it may outlive the
 * arguments.
 */
#include "qr/OpenScanner.hpp"

#include "qr/FifoScanner.hpp"

#include <filesystem>
#include <string>

namespace virerud::qr {

Result<ScannerOpener> ScannerOpenerFor(std::string_view selection, const UsbScannerIds& ids) {
    constexpr std::string_view kFifo = "fifo:";
    if (selection.empty() || selection == "usb") return ScannerOpener([ids] { return UsbScanner::Open(ids); });
    // A bare "fifo:" names no path and ends in the error below.
    if (selection.starts_with(kFifo) && selection.size() > kFifo.size()) {
        std::filesystem::path path(selection.substr(kFifo.size()));
        return ScannerOpener([path] { return FifoScanner::Open(path); });
    }
    return Fail("unknown QR scanner \"" + std::string(selection) + "\": use usb or fifo:PATH");
}

}  // namespace virerud::qr
