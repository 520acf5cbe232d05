// The companion service's answers on its local socket, as the client reads them: every prefix
// that has arrived so far is tried, then the whole.

#include "companion/UdsPayload.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace virerud::companion;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The client decodes after every read; a few cut points stand for the reads.
    for (std::size_t cut : {size / 3, size / 2, size}) {
        UdsResponsePayload response;
        if (DecodeResponse(text.substr(0, cut), response)) (void)Describe(response);
    }
    return 0;
}
