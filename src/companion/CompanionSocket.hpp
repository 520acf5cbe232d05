#pragma once
// Client of the companion service's local socket: one request per connection, one JSON object
// each way. The "csv" state is the advisory lock both programs keep around the file of failed
// transactions.

#include "common/Result.hpp"
#include "companion/UdsPayload.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace virerud::companion {

inline constexpr std::size_t kMaxReplySize = 1024;

// Where the companion listens, below the board's root.
inline constexpr std::string_view kSocketPath = "/tmp/virerud_uds/uds.sock";

struct CompanionSocketOptions {
    // The board's kSocketPath.
    std::string socketPath;
    // Connect, send and answer together; a companion that stays silent longer is given up on.
    std::chrono::milliseconds exchangeTimeout{2000};
    std::chrono::milliseconds csvPollInterval{250};
    // How long CsvStateWait waits for "idle" at most before the flow goes on without it.
    std::chrono::milliseconds csvWaitLimit{30'000};
};

class CompanionSocket {
public:
    explicit CompanionSocket(std::shared_ptr<logger::LoggerSync> log, CompanionSocketOptions options = {});

    // One exchange. Only a failed connection is an error; a reply that was not written, not
    // read in time or not decodable comes back with empty fields.
    Result<UdsResponsePayload> cmd(const std::string& command, const std::string& gateType, int hours,
                                   int minutes) const;

    // The "csv" command: an empty state queries, "busy" or "idle" sets.
    Result<UdsResponsePayload> SetGetCsvState(const std::string& csvState) const;

    // Returns once the companion reports the file idle, after the fourth failed query, when the
    // wait limit has passed, or when stop is requested.
    void CsvStateWait(std::stop_token st = {}) const;

    const std::string& SocketPath() const { return options_.socketPath; }

private:
    Result<UdsResponsePayload> Exchange(const UdsRequestPayload& request) const;

    std::shared_ptr<logger::LoggerSync> log_;
    CompanionSocketOptions options_;
};

}  // namespace virerud::companion
