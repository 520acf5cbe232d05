/*
 * Finds a USB device by its ids, opens it and runs synchronous transfers on it through libusb. A
 * caller opens the device, may choose a configuration, claims an interface with its alternate
 * setting, and looks up an Endpoint whose stored type then decides which transfer call Write and
 * Read use. DeviceHandle owns the libusb handle, while ClaimedInterface only borrows it, so the
 * claim must be released before the handle is closed. Failed libusb calls become errors that name
 * the call.
 */
#include "platform/usb/DeviceHandle.hpp"

#include "platform/usb/UsbError.hpp"

#include <fmt/format.h>
#include <libusb.h>

#include <climits>
#include <memory>
#include <utility>

namespace virerud::usb {
namespace {

struct DeviceListDeleter {
    // The 1 also drops the list's reference on each device. An opened device survives this because
    // its handle holds a reference of its own.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct ConfigDeleter {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// Only the low two bits of the attributes hold the type; the others describe isochronous details
// and must be masked off. A value of 0x03 gives Interrupt, and 0x02 reaches the default, Bulk.
TransferType TypeOf(std::uint8_t attributes) {
    switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
        case LIBUSB_ENDPOINT_TRANSFER_TYPE_CONTROL: return TransferType::Control;
        case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS: return TransferType::Isochronous;
        case LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT: return TransferType::Interrupt;
        default: return TransferType::Bulk;
    }
}

// libusb reads 0 as no time limit, so a zero or negative Timeout waits without end. Values beyond
// UINT_MAX are capped, as a plain cast would wrap them to a short wait.
unsigned int ToLibusbTimeout(Timeout timeout) {
    auto ms = timeout.count();
    if (ms <= 0) return 0;
    return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(ms);
}

// Bulk or interrupt, as the endpoint is declared.
int Transfer(libusb_device_handle* handle, const Endpoint& endpoint, unsigned char* data, int length, int* done,
             Timeout timeout) {
    if (endpoint.type == TransferType::Interrupt)
        return libusb_interrupt_transfer(handle, endpoint.address, data, length, done, ToLibusbTimeout(timeout));
    return libusb_bulk_transfer(handle, endpoint.address, data, length, done, ToLibusbTimeout(timeout));
}

}  // namespace

// Three outcomes: a handle, an empty optional when no attached device matches, or an error when
// listing or opening fails.
Result<std::optional<DeviceHandle>> DeviceHandle::OpenFirst(const Context& ctx, std::uint16_t vid,
                                                            std::uint16_t pid) {
    libusb_device** raw = nullptr;
    ssize_t count = libusb_get_device_list(ctx.get(), &raw);
    // A negative count is the libusb error code itself, and no list has been allocated then, so
    // the owner is created only after this check.
    if (count < 0) return std::unexpected(UsbError("libusb_get_device_list", static_cast<int>(count)));
    std::unique_ptr<libusb_device*, DeviceListDeleter> list(raw);

    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        // A device whose descriptor cannot be read is passed over, so one bad device does not hide
        // a matching one further on.
        if (libusb_get_device_descriptor(list.get()[i], &desc) != LIBUSB_SUCCESS) continue;
        if (desc.idVendor != vid || desc.idProduct != pid) continue;
        libusb_device_handle* handle = nullptr;
        // A match that cannot be opened ends the search with its error, even if a second device
        // with the same ids follows.
        if (int rc = libusb_open(list.get()[i], &handle); rc != LIBUSB_SUCCESS)
            return std::unexpected(UsbError("libusb_open", rc));
        return std::optional<DeviceHandle>(DeviceHandle(handle));
    }
    return std::optional<DeviceHandle>();
}

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed before the new one is taken over, otherwise it would
        // leak; the self-assignment check keeps that from closing the handle being moved.
        if (handle_) libusb_close(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DeviceHandle::~DeviceHandle() {
    if (handle_) libusb_close(handle_);
}

Result<> DeviceHandle::SetAutoDetachKernelDriver(bool enable) {
    int rc = libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0);
    // Platforms without kernel drivers to detach have nothing in the way.
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_SUPPORTED)
        return std::unexpected(UsbError("libusb_set_auto_detach_kernel_driver", rc));
    return {};
}

Result<> DeviceHandle::SetConfiguration(int configuration) {
    int active = 0;
    if (int rc = libusb_get_configuration(handle_, &active); rc != LIBUSB_SUCCESS)
        return std::unexpected(UsbError("libusb_get_configuration", rc));
    // Setting the configuration that is already active is not a no-op in USB: it can reset the
    // device's state. It also fails while an interface is claimed, so the call is skipped when
    // nothing would change.
    if (active == configuration) return {};
    if (int rc = libusb_set_configuration(handle_, configuration); rc != LIBUSB_SUCCESS)
        return std::unexpected(UsbError("libusb_set_configuration", rc));
    return {};
}

// Searches the active configuration only, so SetConfiguration has to come first if another one is
// wanted. The values are copied into the Endpoint, which stays usable after the descriptor is
// freed on return.
Result<Endpoint> DeviceHandle::FindEndpoint(int interfaceNumber, int alternateSetting, int number,
                                            Direction direction) const {
    libusb_config_descriptor* raw = nullptr;
    if (int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &raw); rc != LIBUSB_SUCCESS)
        return std::unexpected(UsbError("libusb_get_active_config_descriptor", rc));
    std::unique_ptr<libusb_config_descriptor, ConfigDeleter> config(raw);

    const std::uint8_t wantDir = direction == Direction::In ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            if (alt.bInterfaceNumber != interfaceNumber || alt.bAlternateSetting != alternateSetting) continue;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // The address holds the number in its low four bits and the direction in the top
                // bit: 0x81 is number 1, IN, and 0x01 is number 1, OUT. Both parts are compared,
                // since the two can exist side by side.
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_ADDRESS_MASK) != number) continue;
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) != wantDir) continue;
                return Endpoint{ep.bEndpointAddress, TypeOf(ep.bmAttributes), ep.wMaxPacketSize};
            }
        }
    }
    return Fail(fmt::format("endpoint {} {} not found on interface {} alternate setting {}", number,
                            direction == Direction::In ? "IN" : "OUT", interfaceNumber, alternateSetting));
}

Result<> DeviceHandle::Write(const Endpoint& endpoint, std::span<const std::uint8_t> bytes, Timeout timeout) {
    // libusb takes the length as an int; a larger size is refused here because the cast below
    // would change it.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Fail("usb write: too many bytes for one transfer");
    int done = 0;
    // libusb takes a non-const pointer for both directions; an OUT transfer only reads it.
    auto* data = const_cast<unsigned char*>(bytes.data());
    int rc = Transfer(handle_, endpoint, data, static_cast<int>(bytes.size()), &done, timeout);
    if (rc != LIBUSB_SUCCESS) return std::unexpected(UsbError("usb write", rc));
    // Success with fewer bytes than asked is still an error for the caller, who gets no count to
    // resume from.
    if (static_cast<std::size_t>(done) != bytes.size())
        return Fail(fmt::format("usb write: only {} of {} bytes sent", done, bytes.size()));
    return {};
}

Result<std::size_t> DeviceHandle::Read(const Endpoint& endpoint, std::span<std::uint8_t> buffer, Timeout timeout) {
    int done = 0;
    // An oversized buffer is only filled up to INT_MAX bytes, which is allowed because a read may
    // return less than the buffer holds.
    int length = buffer.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    int rc = Transfer(handle_, endpoint, buffer.data(), length, &done, timeout);
    // A time-out is not a failure here: bytes that arrived before it are counted in done and must
    // not be lost. A result of 0 can thus mean that nothing came in time.
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT) return std::unexpected(UsbError("usb read", rc));
    return static_cast<std::size_t>(done);
}

Result<ClaimedInterface> ClaimedInterface::Claim(DeviceHandle& device, int interfaceNumber, int alternateSetting) {
    if (int rc = libusb_claim_interface(device.get(), interfaceNumber); rc != LIBUSB_SUCCESS)
        return std::unexpected(UsbError("libusb_claim_interface", rc));
    // The guard is built before the alternate setting is chosen, so that a failure there gives the
    // interface back. Choosing a setting requires the claim, which fixes the order of the two
    // calls.
    ClaimedInterface claimed(device.get(), interfaceNumber);
    if (int rc = libusb_set_interface_alt_setting(device.get(), interfaceNumber, alternateSetting);
        rc != LIBUSB_SUCCESS)
        return std::unexpected(UsbError("libusb_set_interface_alt_setting", rc));  // released by `claimed`
    return claimed;
}

ClaimedInterface::ClaimedInterface(ClaimedInterface&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), number_(other.number_) {}

ClaimedInterface& ClaimedInterface::operator=(ClaimedInterface&& other) noexcept {
    if (this != &other) {
        // Gives up the current claim while its handle and number still belong together; after the
        // next two lines it could no longer be released.
        Release();
        handle_ = std::exchange(other.handle_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

ClaimedInterface::~ClaimedInterface() { Release(); }

void ClaimedInterface::Release() {
    // The handle is cleared in the same step, so a second Release does nothing. The result of the
    // libusb call is ignored, as the destructor has no way to report it.
    if (handle_) libusb_release_interface(std::exchange(handle_, nullptr), number_);
}

}  // namespace virerud::usb
