// The back end's answers through the client's decoders: the common answer record in each of
// its shapes (login reads the full one), the gate list with this gate's property list, and the
// data of a parking-rate answer.

#include "backend/AnswerDecoders.hpp"
#include "backend/GateProperties.hpp"
#include "backend/JsonDecode.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace virerud::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    for (AnswerShape shape : {AnswerShape::Full, AnswerShape::CodeStatusMessage, AnswerShape::CodeStatusMessageToken}) {
        auto answer = DecodeApiResponse(body, shape);
        if (!answer) continue;
        (void)Describe(*answer, shape);
        if (shape == AnswerShape::Full) {
            (void)DecodeParkingRate(answer->Data);
            (void)DumpLine(answer->Data);
        }
    }

    if (auto list = DecodeGateList(body)) {
        static virerud::logger::LoggerSync log("FUZZ", false);
        for (const Record& entry : list->entries) {
            const Json& properties = entry.Value("property_list");
            if (!MissingRequiredProperties(properties).empty()) continue;
            Gate gate;
            Pinout pinout;
            ApplyGateProperties(properties, "http://127.0.0.1:8080", gate, pinout, log);
        }
    }
    return 0;
}
