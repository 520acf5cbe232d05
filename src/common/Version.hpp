#pragma once

namespace virerud {

// The controller's version text. It lives in one object of the executable and is never folded
// into code, so a release built from the same objects can be stamped with its own version.
extern const char kReleaseVersion[];

}  // namespace virerud
