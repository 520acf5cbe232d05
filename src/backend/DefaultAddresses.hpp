#pragma once
// Addresses used when the gate parameters do not name them.

namespace virerud::backend {

inline constexpr const char* kUpdateServerBaseUrl = "https://update.virerud.example";
inline constexpr const char* kMainEngineBaseUrl = "https://main-engine.virerud.example";

inline constexpr const char* kVersionUpdatePath = "/ota-update/qor-virerud/version.txt";
inline constexpr const char* kVersionService2UpdatePath = "/ota-update/qor-virerud/version_service2.txt";
inline constexpr const char* kVersionFEUpdatePath = "/ota-update/qor-frontend/version.txt";

}  // namespace virerud::backend
