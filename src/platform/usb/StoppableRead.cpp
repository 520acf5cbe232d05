/*
 * Submits one asynchronous libusb transfer and handles the context's events on the calling thread
 * until that transfer has finished. A stop request cancels it through a stop_callback; a passed
 * deadline or failing event handling cancels it from the loop. In each case the loop goes on until
 * the completion callback has set a flag, because the transfer refers to the flag and the caller's
 * buffer until then. Only afterwards does the status become a byte count, nullopt or an error.
 */
#include "platform/usb/StoppableRead.hpp"

#include "platform/usb/UsbError.hpp"

#include <libusb.h>

#include <sys/time.h>

#include <climits>
#include <memory>

namespace virerud::usb {
namespace {

struct TransferDeleter {
    void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

// Runs inside event handling, for a cancelled transfer too. user_data is the `completed` flag on
// ReadUntilStopped's stack, so that function must not return between submitting and this call.
void LIBUSB_CALL MarkCompleted(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// A finished transfer's status as libusb's error codes, for their texts.
int StatusCode(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
        default: return LIBUSB_ERROR_IO;
    }
}

}  // namespace

Result<std::optional<std::size_t>> ReadUntilStopped(const Context& ctx, DeviceHandle& device,
                                                    const Endpoint& endpoint, std::span<std::uint8_t> buffer,
                                                    std::stop_token st,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
    if (!transfer) return std::unexpected(UsbError("libusb_alloc_transfer", LIBUSB_ERROR_NO_MEM));
    int completed = 0;
    // libusb takes the length as an int, so a larger buffer is used only up to INT_MAX bytes.
    const int length = buffer.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
    // The final 0 gives the transfer no time-out of its own; the loop below keeps the deadline.
    if (endpoint.type == TransferType::Interrupt)
        libusb_fill_interrupt_transfer(transfer.get(), device.get(), endpoint.address, buffer.data(), length,
                                       MarkCompleted, &completed, 0);
    else
        libusb_fill_bulk_transfer(transfer.get(), device.get(), endpoint.address, buffer.data(), length,
                                  MarkCompleted, &completed, 0);

    if (st.stop_requested()) return std::optional<std::size_t>();
    if (int rc = libusb_submit_transfer(transfer.get()); rc != LIBUSB_SUCCESS)
        return std::unexpected(UsbError("usb read", rc));
    {
        // Cancelling wakes the event handling below through the transfer's completion.
        libusb_transfer* raw = transfer.get();
        // If the stop came after the check above, this runs at once in the constructor, otherwise
        // on the thread that requests the stop. The destructor waits for a running call, so the
        // transfer is not freed during a cancel.
        std::stop_callback cancel(st, [raw] { libusb_cancel_transfer(raw); });
        bool cancelled = false, timedOut = false;
        while (!completed) {
            int rc;
            if (deadline && !cancelled) {
                // Rounding up keeps a remainder of 400 ns at 1 µs; zero would count as passed.
                const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
                if (left <= std::chrono::microseconds::zero()) {
                    // From here on the deadline is ignored, and the loop waits for the cancelled
                    // transfer to complete.
                    libusb_cancel_transfer(raw);
                    cancelled = timedOut = true;
                    continue;
                }
                timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
                rc = libusb_handle_events_timeout_completed(ctx.get(), &tv, &completed);
            } else {
                rc = libusb_handle_events_completed(ctx.get(), &completed);
            }
            // The transfer must complete before it is freed, whatever went wrong meanwhile.
            if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED && !cancelled) {
                libusb_cancel_transfer(raw);
                cancelled = true;
            }
        }
        // A transfer cancelled because event handling failed, with neither stop nor deadline, goes
        // on to the error below.
        if (transfer->status == LIBUSB_TRANSFER_CANCELLED && (timedOut || st.stop_requested()))
            return std::optional<std::size_t>();
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED)
        return std::unexpected(UsbError("usb read", StatusCode(transfer->status)));
    return std::optional<std::size_t>(static_cast<std::size_t>(transfer->actual_length));
}

}  // namespace virerud::usb
