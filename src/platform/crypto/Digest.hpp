#pragma once
// Digests of whole files through OpenSSL, written the way version files publish them: lower-case
// hexadecimal.

#include "common/Result.hpp"

#include <string>

namespace virerud::platform::crypto {

enum class DigestKind { Md5, Sha256 };

// Reads the file from its start to its end.
Result<std::string> FileDigestHex(const std::string& path, DigestKind kind);

}  // namespace virerud::platform::crypto
