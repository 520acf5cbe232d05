#pragma once
// Shape checks for request values that end up in a command line or a download address. A value
// that fails is refused before any handler sees it.

#include "server/Requests.hpp"
#include "common/Result.hpp"

namespace virerud::server {

// Dates "YYYY-MM-DD", hours "H:MM", "HH:MM" or with ":SS"; the tag is empty, one blank, or a word
// of letters, digits, "_" and "-". The ranges of the numbers are left to the journal's own parser.
Result<> CheckLogRequest(const GetLogRequest& r);

// Only http:// and https:// addresses may be fetched as update files.
Result<> CheckFirmwareUrl(const std::string& url);

}  // namespace virerud::server
