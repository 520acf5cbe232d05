#pragma once
// The local API's optional shared secret. Peers on a shared network could otherwise open the
// barrier or end the program; with a token set, a request must carry it as a bearer token.

#include <string_view>

namespace virerud::server {

// True when the Authorization header value is "Bearer <token>" with exactly this token. The time
// taken depends on the lengths only, never on where the first difference is.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace virerud::server
