#pragma once
// A back-end client against a fake back end on loopback, logging into a file the test reads.

#include "backend/ApiClient.hpp"
#include "backend/FakeBackend.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace virerud::testing {

inline constexpr const char* kPassword = "pa ss&w0rd=Secret!";

class ClientFixture : public ::testing::Test {
protected:
    std::unique_ptr<backend::ApiClient> Make(const std::string& baseUrl, std::int64_t timeout = 5, std::int64_t renew = 0) {
        backend::ApiClientOptions options;
        options.log = log.get();
        options.renewToken = true;
        return std::make_unique<backend::ApiClient>(backend::ApiClientConfig{baseUrl, timeout, "lane-g1", kPassword, renew}, options);
    }
    std::unique_ptr<backend::ApiClient> Make() { return Make(backend.url()); }

    FakeBackend backend;
    TestLog log;
};

}  // namespace virerud::testing
