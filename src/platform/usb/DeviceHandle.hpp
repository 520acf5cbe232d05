#pragma once
// An open USB device, found by vendor and product id, with the few operations our field devices
// need: configuration, endpoint lookup, one-shot writes and reads. Closed when destroyed.

#include "common/Result.hpp"
#include "platform/usb/Context.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

struct libusb_device_handle;

namespace virerud::usb {

enum class Direction { Out, In };
enum class TransferType { Control, Isochronous, Bulk, Interrupt };

struct Endpoint {
    std::uint8_t address = 0;  // number with the direction bit
    TransferType type = TransferType::Bulk;
    std::uint16_t maxPacketSize = 0;
};

// A zero time-out means "wait as long as it takes".
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kNoTimeout{0};

class DeviceHandle {
public:
    // The first attached device with these ids, or nullopt when none is attached.
    static Result<std::optional<DeviceHandle>> OpenFirst(const Context& ctx, std::uint16_t vid, std::uint16_t pid);

    DeviceHandle(DeviceHandle&& other) noexcept;
    DeviceHandle& operator=(DeviceHandle&& other) noexcept;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    ~DeviceHandle();

    // The kernel driver lets go of an interface while we claim it and gets it back afterwards.
    Result<> SetAutoDetachKernelDriver(bool enable);
    // Selecting the active configuration again would reset the device, so that is skipped.
    Result<> SetConfiguration(int configuration);
    // Endpoint `number` of the given direction in an alternate setting of the active configuration.
    Result<Endpoint> FindEndpoint(int interfaceNumber, int alternateSetting, int number, Direction direction) const;

    // Sends all bytes in one transfer; a short transfer is an error.
    Result<> Write(const Endpoint& endpoint, std::span<const std::uint8_t> bytes, Timeout timeout = kNoTimeout);
    // Receives one transfer. A time-out is not an error: it returns what arrived (usually nothing).
    Result<std::size_t> Read(const Endpoint& endpoint, std::span<std::uint8_t> buffer, Timeout timeout);

    libusb_device_handle* get() const { return handle_; }

private:
    explicit DeviceHandle(libusb_device_handle* handle) : handle_(handle) {}
    libusb_device_handle* handle_ = nullptr;
};

// An interface claimed (and switched to an alternate setting) for as long as this lives.
// Must not outlive the DeviceHandle it was claimed on.
class ClaimedInterface {
public:
    static Result<ClaimedInterface> Claim(DeviceHandle& device, int interfaceNumber, int alternateSetting);

    ClaimedInterface(ClaimedInterface&& other) noexcept;
    ClaimedInterface& operator=(ClaimedInterface&& other) noexcept;
    ClaimedInterface(const ClaimedInterface&) = delete;
    ClaimedInterface& operator=(const ClaimedInterface&) = delete;
    ~ClaimedInterface();

private:
    ClaimedInterface(libusb_device_handle* handle, int number) : handle_(handle), number_(number) {}
    void Release();
    libusb_device_handle* handle_ = nullptr;
    int number_ = -1;
};

}  // namespace virerud::usb
