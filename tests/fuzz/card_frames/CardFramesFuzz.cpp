// The card reader's answers as they arrive on the line: framing, splitting and every payload
// reader, on whatever bytes the line delivers.

#include "FuzzCheck.hpp"
#include "lib/paymentreader/Frame.hpp"
#include "lib/paymentreader/Records.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace virerud::paymentreader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    const FrameScan scan = ScanResponse(bytes);
    if (scan.progress == FrameProgress::Complete) {
        FUZZ_CHECK(scan.length <= bytes.size() && scan.length <= kMaxResponseFrame);
        // A frame the scanner accepts must split, and its payload is what lies between the
        // response code and the LRC.
        auto split = SplitResponse(bytes.first(scan.length));
        FUZZ_CHECK(split.has_value());
        FUZZ_CHECK(split->payload.size() + 5 == scan.length);
    }

    // The payload readers, each given what the reader hands it after its size check.
    auto response = SplitResponse(bytes);
    const std::span<const std::uint8_t> payload =
        response ? std::span<const std::uint8_t>(response->payload) : bytes;
    (void)StatusText(payload);
    if (payload.size() >= kInitializeSize) (void)ParseInitialize(payload);
    if (payload.size() >= kCardInfoSize) (void)ParseCardInfo(payload);
    if (payload.size() >= 7) (void)ParseDateTime(payload.first(7));
    if (auto t = ParseTransaction(payload)) {
        FUZZ_CHECK(t->Raw.size() == (payload.size() - kStatusSize) * 2);
    }
    (void)ToHex(payload);
    return 0;
}
