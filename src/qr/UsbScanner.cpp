/*
 * Opens a USB scanner by vendor and product id and reads its reports from one IN endpoint. Open
 * hands out the object only when each step has succeeded, so ReadReport can count on a claimed
 * interface and a known endpoint. USB errors keep their text and gain a kind naming the failed
 * step.
 */
#include "qr/UsbScanner.hpp"

#include "platform/usb/StoppableRead.hpp"

#include <fmt/format.h>

namespace virerud::qr {
namespace {

constexpr int kInterface = 0;
constexpr int kAlternateSetting = 0;
// In a USB endpoint address bits 0 to 3 are the number and bit 7 the direction: 0x81 & 0x0f gives
// 1.
constexpr int kEndpointNumberMask = 0x0f;

ScannerError Failed(ScannerError::Kind kind, const Error& e) { return {kind, e.text}; }

}  // namespace

ScannerResult<std::unique_ptr<ScannerDevice>> UsbScanner::Open(const UsbScannerIds& ids) {
    using Kind = ScannerError::Kind;
    auto ctx = usb::Context::Open();
    if (!ctx) return std::unexpected(Failed(Kind::Open, ctx.error()));
    auto found = usb::DeviceHandle::OpenFirst(*ctx, ids.vid, ids.pid);
    if (!found) return std::unexpected(Failed(Kind::Open, found.error()));
    if (!found->has_value())
        return std::unexpected(ScannerError{Kind::Open, fmt::format("device {:04x}:{:04x} not found", ids.vid, ids.pid)});

    // make_unique cannot reach the private constructor. From here on, a failed step destroys the
    // scanner and so releases what it holds.
    std::unique_ptr<UsbScanner> scanner(new UsbScanner(std::move(*ctx), std::move(**found)));
    // Must precede the claim, which is when the kernel driver gets detached.
    if (auto r = scanner->device_.SetAutoDetachKernelDriver(true); !r)
        return std::unexpected(Failed(Kind::Claim, r.error()));
    auto claimed = usb::ClaimedInterface::Claim(scanner->device_, kInterface, kAlternateSetting);
    if (!claimed) return std::unexpected(Failed(Kind::Claim, claimed.error()));
    scanner->claimed_.emplace(std::move(*claimed));
    auto endpoint = scanner->device_.FindEndpoint(kInterface, kAlternateSetting, ids.endpoint & kEndpointNumberMask,
                                                  usb::Direction::In);
    if (!endpoint) return std::unexpected(Failed(Kind::Endpoint, endpoint.error()));
    scanner->endpoint_ = *endpoint;
    return std::unique_ptr<ScannerDevice>(std::move(scanner));
}

ScannerResult<std::optional<std::size_t>> UsbScanner::ReadReport(Report& report, std::stop_token st,
                                                                  Deadline deadline) {
    auto got = usb::ReadUntilStopped(ctx_, device_, endpoint_, report, st, deadline);
    if (!got) return std::unexpected(Failed(ScannerError::Kind::Read, got.error()));
    // A report that arrived wins over a stop requested meanwhile; without one, a stop is told
    // apart from a passed deadline.
    if (got->has_value()) return *got;
    if (st.stop_requested()) return std::unexpected(ScannerError{ScannerError::Kind::Stopped, "stopped"});
    return std::nullopt;
}

}  // namespace virerud::qr
