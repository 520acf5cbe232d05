#pragma once
// One libusb session. Every device handle opened through it must be closed before it ends.

#include "common/Result.hpp"

struct libusb_context;

namespace virerud::usb {

class Context {
public:
    static Result<Context> Open();

    Context(Context&& other) noexcept;
    Context& operator=(Context&& other) noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    libusb_context* get() const { return ctx_; }

private:
    explicit Context(libusb_context* ctx) : ctx_(ctx) {}
    libusb_context* ctx_ = nullptr;
};

}  // namespace virerud::usb
