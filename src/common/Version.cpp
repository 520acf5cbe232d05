#include "common/Version.hpp"

namespace virerud {

const char kReleaseVersion[] = "1.31.0-orlo";

}  // namespace virerud
