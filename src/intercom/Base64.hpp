#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), as the signalling route carries session
// descriptions. Decoding is strict: line breaks are skipped, anything else outside the alphabet
// or misplaced padding is an error naming the input byte.

#include "common/Result.hpp"

#include <string>
#include <string_view>

namespace virerud::intercom {

std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace virerud::intercom
