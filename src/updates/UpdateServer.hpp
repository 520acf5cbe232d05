#pragma once
// Plain GETs to the update server with time limits: nothing fetched here can hang start-up or
// a request. Only a 2xx answer counts; an error page is never taken for a file.

#include "common/Result.hpp"
#include "platform/http/HttpClient.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace virerud::updates {

struct TransferLimits {
    // Start-up waits for the version files: a dead update server costs seconds, not minutes.
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds smallFileTotal{15'000};  // version files, signatures, the connectivity check
    std::size_t maxSmallFileBytes = 64 * 1024;          // a version file of megabytes is refused
    // A download slower than this for that long has stalled; big files get no total limit of
    // their own (a caller may give one), but a size limit: an endless answer fills no disk.
    long lowSpeedBytes = 512;
    std::chrono::seconds lowSpeedTime{20};
    std::size_t maxDownloadBytes = std::size_t{512} << 20;
};

class UpdateServer {
public:
    explicit UpdateServer(TransferLimits limits = {});

    // True when the URL answered at all, whatever its status.
    bool Reachable(const std::string& url);

    // The body of a small file (version file, signature, start script).
    Result<std::string> FetchSmallFile(const std::string& url);

    // Writes the body to fd (from its current offset); the caller discards the file on error.
    // A total limit, when given, ends the transfer however fast it still goes.
    Result<> Download(const std::string& url, int fd, std::chrono::milliseconds total = {});

private:
    TransferLimits limits_;
    http::HttpClient client_;
};

}  // namespace virerud::updates
