#pragma once
// Picks the scanner's backend from its selection text: "usb" (the default, also when empty)
// reads the USB device with the gate's ids, "fifo:PATH" the virtual lane's FIFO.

#include "common/Result.hpp"
#include "qr/ScannerDevice.hpp"
#include "qr/UsbScanner.hpp"

#include <string_view>

namespace virerud::qr {

Result<ScannerOpener> ScannerOpenerFor(std::string_view selection, const UsbScannerIds& ids);

}  // namespace virerud::qr
