#pragma once
// UTF-8 text to the printer's character table, IBM Code Page 437.

#include "common/Result.hpp"

#include <string>
#include <string_view>

namespace virerud::escpos {

// The text's bytes in Code Page 437. A character the table cannot show (or text that is not
// valid UTF-8) is an error rather than a silent stand-in, so the caller can leave the line out.
Result<std::string> ToCp437(std::string_view utf8);

}  // namespace virerud::escpos
