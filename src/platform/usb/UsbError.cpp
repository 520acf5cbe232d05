/*
 * Formats a failed libusb call as an Error, with libusb_strerror explaining the code.
 */
#include "platform/usb/UsbError.hpp"

#include <fmt/format.h>
#include <libusb.h>

namespace virerud::usb {

Error UsbError(std::string_view call, int code) {
    return Error(fmt::format("{}: {}", call, libusb_strerror(code)));
}

}  // namespace virerud::usb
