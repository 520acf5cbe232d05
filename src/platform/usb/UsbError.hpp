#pragma once
// libusb failures as this program's error values: the failing call, then libusb's own text.

#include "common/Result.hpp"

#include <string_view>

namespace virerud::usb {

// "libusb_open: Access denied (insufficient permissions)"
Error UsbError(std::string_view call, int code);

}  // namespace virerud::usb
