#pragma once
// The lane's scanner on the USB bus, read from its interrupt IN endpoint while the kernel's
// keyboard driver is detached from it, so its codes never reach a console.

#include "platform/usb/Context.hpp"
#include "platform/usb/DeviceHandle.hpp"
#include "qr/ScannerDevice.hpp"

#include <cstdint>
#include <optional>

namespace virerud::qr {

struct UsbScannerIds {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    int endpoint = 0;  // IN endpoint number; a direction bit given with it is ignored
};

class UsbScanner final : public ScannerDevice {
public:
    static ScannerResult<std::unique_ptr<ScannerDevice>> Open(const UsbScannerIds& ids);

    ScannerResult<std::optional<std::size_t>> ReadReport(Report& report, std::stop_token st,
                                                         Deadline deadline) override;

private:
    UsbScanner(usb::Context ctx, usb::DeviceHandle device)
        : ctx_(std::move(ctx)), device_(std::move(device)) {}

    // Released in reverse: the interface, then the device, then the session.
    usb::Context ctx_;
    usb::DeviceHandle device_;
    std::optional<usb::ClaimedInterface> claimed_;
    usb::Endpoint endpoint_{};
};

}  // namespace virerud::qr
