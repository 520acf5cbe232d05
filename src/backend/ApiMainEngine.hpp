#pragma once
// The main-engine service: which features the site's package includes. Reached through a plain
// HTTP client of its own, without the back end's token.

#include "backend/BackendError.hpp"
#include "common/Result.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/http/HttpClient.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace virerud::backend {

struct Feature {
    std::string Code;
    std::string Name;
    bool Enabled = false;
    bool FeatureActive = false;

    bool IsEnabled() const { return Enabled && FeatureActive; }
};

struct PackageCheck {
    std::string gateId;
    std::string package;
    std::optional<std::vector<Feature>> features;  // nullopt when the answer has none (absent or null)
};

class ApiMainEngine {
public:
    explicit ApiMainEngine(std::string baseUrl, logger::LoggerSync* log = nullptr);

    // Neither "code" nor "status" of the answer is examined: a refusal gives empty results.
    BackendResult<PackageCheck> MainEnginePackageCheck(const std::string& gateId);

    static constexpr std::chrono::seconds kTimeout{10};

private:
    std::string baseUrl;
    logger::LoggerSync& log_;
    http::HttpClient http_;
};

ApiMainEngine NewApiMainEngine(std::string baseUrl);

}  // namespace virerud::backend
