// The printf-style formatter with any format text: the first byte picks how many operands there
// are and the next ones their kinds and values; the rest is the format.

#include "lib/logger/GoFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

using virerud::logger::FmtArg;

namespace {

FmtArg MakeArg(std::uint8_t kind, std::uint8_t value) {
    switch (kind % 9) {
    case 0: return FmtArg(std::string(value % 16, 'x') + "\"\n\xff");
    case 1: return FmtArg(static_cast<std::int64_t>(value) - 128);
    case 2: return FmtArg(std::numeric_limits<std::int64_t>::min() + value);
    case 3: return FmtArg(std::numeric_limits<std::uint64_t>::max() - value);
    case 4: return FmtArg(static_cast<double>(value) / 7.0 - 10.0);
    case 5: return FmtArg(value % 2 == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN());
    case 6: return FmtArg(value % 2 == 0);
    case 7: return FmtArg(static_cast<std::int64_t>(value) * 100'000'000);  // a width or precision for '*'
    default: return FmtArg(std::numeric_limits<double>::max() / (value + 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = std::min<std::size_t>(data[0] % 8, (size - 1) / 2);
    std::vector<FmtArg> args;
    for (std::size_t i = 0; i < count; ++i) args.push_back(MakeArg(data[1 + 2 * i], data[2 + 2 * i]));
    const std::size_t used = 1 + 2 * count;
    const std::string_view format(reinterpret_cast<const char*>(data) + used, size - used);
    (void)virerud::logger::SprintfArgs(format, args);
    (void)virerud::logger::SprintArgs(args);
    return 0;
}
