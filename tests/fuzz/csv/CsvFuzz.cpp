// The payment files' CSV text. Two properties: whatever the reader accepts, the writer writes
// back to text that reads as the same records; and records the writer is given (fields taken
// from the input, split at NUL bytes, grouped by a column count from the first byte) read back
// exactly as they were written.

#include "FuzzCheck.hpp"
#include "payment/files/CsvText.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace virerud::payment::files;

namespace {

std::string WriteAll(const std::vector<CsvRecord>& records) {
    std::string text;
    for (const CsvRecord& r : records) text += CsvLine(r);
    return text;
}

void ReadWriteRead(std::string_view text) {
    auto records = ParseCsv(text);
    if (!records) return;
    auto again = ParseCsv(WriteAll(*records));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *records);
}

void WriteRead(std::string_view input) {
    if (input.empty()) return;
    const std::size_t columns = static_cast<unsigned char>(input[0]) % 8 + 1;
    input.remove_prefix(1);
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t cut = input.find('\0');
        fields.emplace_back(input.substr(0, cut));
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }
    std::vector<CsvRecord> records;
    for (std::size_t i = 0; i + columns <= fields.size(); i += columns)
        records.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                             fields.begin() + static_cast<std::ptrdiff_t>(i + columns));
    auto read = ParseCsv(WriteAll(records));
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(*read == records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ReadWriteRead(input);
    WriteRead(input);
    return 0;
}
