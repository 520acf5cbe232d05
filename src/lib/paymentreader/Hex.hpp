#pragma once
// Identifiers travel as raw bytes and are shown as lowercase hexadecimal, two characters a byte.

#include "common/Result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::paymentreader {

using Bytes = std::vector<std::uint8_t>;

std::string ToHex(std::span<const std::uint8_t> bytes);
// The error never quotes the input: the reader key goes through here.
Result<Bytes> FromHex(std::string_view text);

}  // namespace virerud::paymentreader
