#pragma once
// The comma-separated text of the payment files: a field is quoted only when it has to be (a
// comma, a double quote or a line break in it, or white space at its start), inner quotes are
// doubled, and each record ends with a single line feed.

#include "common/Result.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::payment::files {

using CsvRecord = std::vector<std::string>;

bool FieldNeedsQuotes(std::string_view field);

// One record, line feed included.
std::string CsvLine(std::span<const std::string> fields);
// The header record of a file from its column names.
std::string CsvLine(std::span<const std::string_view> columns);

// Every record of a file. Blank lines are skipped and a CR before a line feed is dropped; a stray
// quote, an unterminated quoted field or a record whose field count differs from the first
// record's is an error, so a damaged file is never rewritten as if it were whole.
Result<std::vector<CsvRecord>> ParseCsv(std::string_view text);

// Every record of the file at path, as ParseCsv reads them; a missing file has none.
Result<std::vector<CsvRecord>> ReadCsvFile(const std::string& path);

}  // namespace virerud::payment::files
