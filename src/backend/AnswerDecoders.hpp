#pragma once
// The back end's answers that carry more than the common record, read without the client: the
// gate list of a location and the data of a parking-rate answer.

#include "backend/ApiRecords.hpp"
#include "backend/JsonDecode.hpp"
#include "common/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::backend {

struct GateList {
    std::int64_t status = 0;
    std::string message;
    std::vector<Record> entries;
};

Result<GateList> DecodeGateList(std::string_view body);

// The rate, times, images and QRIS text of a rate answer's data. An amount that is present but
// not a decimal text fails the whole answer, so it can never read as a free exit.
Result<ParkingRate> DecodeParkingRate(const Json& data);

}  // namespace virerud::backend
