/*
 * Make wires a client to the fixture's log and fake back end, and a requested exit is recorded
 * instead of ending the test process.
 */
#pragma once
// A back-end client against a fake back end on loopback, logging into a file the test reads.

#include "api/ApiClient.hpp"
#include "api/FakeBackend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace virerud::testing {

// The space, "&", "=" and "!" show whether the password is encoded properly on its way to the back
// end.
inline constexpr const char* kPassword = "pa ss&w0rd=Secret!";

class ClientFixture : public ::testing::Test {
protected:
    std::unique_ptr<api::ApiClient> Make(const std::string& baseUrl, std::int64_t timeout = 5, std::int64_t renew = 0) {
        api::ApiClientOptions options;
        options.log = log.get();
        // Captures this, so a client must be destroyed before the fixture.
        options.exit = [this](int status) {
            std::lock_guard lock(exitMutex);
            exits.push_back(status);
        };
        return std::make_unique<api::ApiClient>(api::ApiClientConfig{baseUrl, timeout, "lane-g1", kPassword, renew}, options);
    }
    std::unique_ptr<api::ApiClient> Make() { return Make(backend.url()); }

    // Returns a copy made under the lock, so a test can inspect it while the client may still add
    // to exits.
    std::vector<int> Exits() {
        std::lock_guard lock(exitMutex);
        return exits;
    }

    FakeBackend backend;
    TestLog log;
    std::mutex exitMutex;
    std::vector<int> exits;
};

}  // namespace virerud::testing
