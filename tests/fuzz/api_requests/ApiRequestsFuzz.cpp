// Request bodies of the local API through the body reader, every route's decoder, the log form
// of what decoded and the shape checks of values that reach commands or downloads.

#include "server/JsonBody.hpp"
#include "server/RequestChecks.hpp"
#include "server/Requests.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace virerud::server;

namespace {

// Decodes the body as one route's request. A refused body is a normal outcome and just ends the
// call; only a crash or sanitizer report counts as a failure.
template <class D>
void Route(const nlohmann::json& body, D decode) {
    auto request = decode(body);
    if (!request) return;
    // Chosen at compile time: a request type without a LogForm overload is only decoded.
    if constexpr (requires { LogForm(*request); }) (void)LogForm(*request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Request req;
    req.body.assign(reinterpret_cast<const char*>(data), size);
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    auto body = ReadJsonBody(req);
    if (!body) return 0;

    Route(*body, DecodeSetGateState);
    Route(*body, DecodeSetLpr);
    Route(*body, DecodeSetNfc);
    Route(*body, DecodeNfcStatus);
    Route(*body, DecodeSetParkingRate);
    Route(*body, DecodeResetTransaction);
    Route(*body, DecodeLockState);
    Route(*body, DecodeCVLoopEvent);
    Route(*body, DecodeCVLoopState);
    Route(*body, DecodeUpdateProperty);
    Route(*body, DecodeVehicleLockCheck);
    Route(*body, DecodeIntercomSignaling);
    if (auto log = DecodeGetLog(*body)) {
        (void)LogForm(*log);
        (void)CheckLogRequest(*log);
    }
    if (auto update = DecodeFirmwareUpdate(*body)) (void)CheckFirmwareUrl(update->OtaUrl);
    if (auto rate = DecodeSetParkingRate(*body)) {
        (void)RupiahFromText(rate->ParkingRate, "parking_rate");
        (void)RupiahFromText(rate->AmountFine, "amount_fine");
    }
    return 0;
}
