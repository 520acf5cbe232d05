/*
 * Starts a libusb session and ends it exactly once, in whichever Context holds the pointer last.
 * Moving leaves null behind, and both the destructor and the assignment skip libusb_exit for null,
 * which libusb would take as its default context.
 */
#include "platform/usb/Context.hpp"

#include "platform/usb/UsbError.hpp"

#include <libusb.h>

#include <utility>

namespace virerud::usb {

Result<Context> Context::Open() {
    libusb_context* ctx = nullptr;
    if (int rc = libusb_init(&ctx); rc != LIBUSB_SUCCESS) return std::unexpected(UsbError("libusb_init", rc));
    return Context(ctx);
}

Context::Context(Context&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        if (ctx_) libusb_exit(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

Context::~Context() {
    if (ctx_) libusb_exit(ctx_);
}

}  // namespace virerud::usb
