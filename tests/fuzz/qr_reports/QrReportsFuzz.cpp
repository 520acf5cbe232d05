// Key reports from the QR scanner through the code assembler. The input is a sequence of
// 9-byte steps: a pause (in 4 ms units) before the report, then the 8-byte report itself.
// Whatever the reports, a code never exceeds the limit, the assembler never holds more, and
// nothing stays pending once its deadline has passed.

#include "FuzzCheck.hpp"
#include "qr/CodeAssembler.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace virerud::qr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // The lane's limits, and a short one so that overflows are reached.
    AssemblerLimits small;
    small.maxLength = 16;
    CodeAssembler assemblers[] = {CodeAssembler{}, CodeAssembler{small}};
    const std::size_t limits[] = {AssemblerLimits{}.maxLength, small.maxLength};

    Clock::time_point now{};
    for (std::size_t at = 0; at < input.size(); at += 9) {
        now += std::chrono::milliseconds(4 * input[at]);
        const auto report = input.subspan(at + 1, std::min<std::size_t>(8, input.size() - at - 1));
        for (std::size_t i = 0; i < 2; ++i) {
            CodeAssembler& a = assemblers[i];
            const auto deadline = a.Deadline();
            if (auto code = a.TakeFinished(now)) FUZZ_CHECK(code->size() > 2 && code->size() <= limits[i]);
            // Once its deadline has passed, whatever was collected is taken: the scanner's timer
            // must not keep firing for a code that never finishes.
            if (deadline && now >= *deadline) FUZZ_CHECK(!a.Deadline().has_value());
            (void)a.Add(report, now);
            FUZZ_CHECK(a.size() <= limits[i]);
        }
    }
    now += std::chrono::seconds(1);
    for (std::size_t i = 0; i < 2; ++i)
        if (auto code = assemblers[i].TakeFinished(now)) FUZZ_CHECK(code->size() <= limits[i]);
    return 0;
}
