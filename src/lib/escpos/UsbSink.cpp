#include "lib/escpos/UsbSink.hpp"

#include "platform/usb/DeviceHandle.hpp"

namespace virerud::escpos {

namespace {
constexpr int kOutEndpoint = 1;
// A job is a few kilobytes; a printer that takes none of it for this long has stalled, and the
// transfer must end so the printer is free for the next job.
constexpr usb::Timeout kJobTimeout{1500};
}

Result<> UsbSink::Send(std::span<const std::uint8_t> job) {
    // Declaration order is release order in reverse: interface, device, context.
    auto ctx = usb::Context::Open();
    if (!ctx) return std::unexpected(ctx.error());
    auto found = usb::DeviceHandle::OpenFirst(*ctx, address_.vid, address_.pid);
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return Fail(NotFoundText(address_.vid, address_.pid));
    usb::DeviceHandle& device = **found;

    if (auto r = device.SetAutoDetachKernelDriver(true); !r) return r;
    if (auto r = device.SetConfiguration(address_.cfgNum); !r) return r;
    auto claimed = usb::ClaimedInterface::Claim(device, address_.intfNum, address_.intfAlt);
    if (!claimed) return std::unexpected(claimed.error());
    auto endpoint = device.FindEndpoint(address_.intfNum, address_.intfAlt, kOutEndpoint, usb::Direction::Out);
    if (!endpoint) return std::unexpected(endpoint.error());
    return device.Write(*endpoint, job, kJobTimeout);
}

bool UsbSink::Connected() {
    auto ctx = usb::Context::Open();
    if (!ctx) return false;
    auto found = usb::DeviceHandle::OpenFirst(*ctx, address_.vid, address_.pid);
    return found && found->has_value();  // closed again as it goes out of scope
}

}  // namespace virerud::escpos
