/*
 * Fetches files over HTTP, either into memory or straight to a descriptor, and turns each failure
 * into a text for the log. Small files are bounded by a total time, downloads by a minimum speed
 * and, if the caller gives one, a total time; both have a size limit. The status is judged here,
 * after the transfer itself has succeeded.
 */
#include "updates/UpdateServer.hpp"

#include "lib/logger/GoFormat.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace virerud::updates {

namespace {

// 200 to 299; a 304 fails just as a 404 does.
bool IsSuccess(long status) { return status >= 200 && status < 300; }

Error StatusError(const std::string& url, long status) {
    return Error(logger::Sprintf("GET \"%s\": status %d", url, status));
}

}  // namespace

UpdateServer::UpdateServer(TransferLimits limits) : limits_(limits) {}

bool UpdateServer::Reachable(const std::string& url) {
    http::HttpRequest req;
    req.url = url;
    req.connectTimeout = limits_.connect;
    req.timeout = limits_.smallFileTotal;
    req.maxBodyBytes = limits_.maxSmallFileBytes;
    // The status is not looked at: a 404 still proves that the server can be reached.
    return client_.Perform(req).has_value();
}

Result<std::string> UpdateServer::FetchSmallFile(const std::string& url) {
    http::HttpRequest req;
    req.url = url;
    req.connectTimeout = limits_.connect;
    req.timeout = limits_.smallFileTotal;
    req.maxBodyBytes = limits_.maxSmallFileBytes;
    auto got = client_.Perform(req);
    if (!got) {
        // No sink is set on this request, so a rejected body means the size limit was passed.
        if (got.error().kind == http::HttpErrorKind::BodyRejected)
            return Fail(logger::Sprintf("GET \"%s\": answer longer than %d bytes", url, limits_.maxSmallFileBytes));
        return Fail(got.error().text);
    }
    if (!IsSuccess(got->status)) return std::unexpected(StatusError(url, got->status));
    return std::move(got->body);
}

Result<> UpdateServer::Download(const std::string& url, int fd, std::chrono::milliseconds total) {
    // Lives outside the sink, which can only return false and so has no other way to hand back the
    // cause.
    int writeErrno = 0;
    http::HttpRequest req;
    req.url = url;
    req.connectTimeout = limits_.connect;
    req.lowSpeedBytes = limits_.lowSpeedBytes;
    req.lowSpeedTime = limits_.lowSpeedTime;
    req.timeout = total;
    req.maxBodyBytes = limits_.maxDownloadBytes;
    req.bodySink = [fd, &writeErrno](std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                writeErrno = errno;
                return false;
            }
            // A write may take less than it was given: of 1000 bytes with 600 written, the last
            // 400 go round again.
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    auto got = client_.Perform(req);
    // Comes before the transfer's own result, so that a full disk is reported as the write error
    // it is and not as a broken transfer.
    if (writeErrno != 0) return Fail(logger::Sprintf("write: %s", std::strerror(writeErrno)));
    if (!got) {
        if (got.error().kind == http::HttpErrorKind::BodyRejected)
            return Fail(logger::Sprintf("GET \"%s\": answer longer than %d bytes", url, limits_.maxDownloadBytes));
        return Fail(got.error().text);
    }
    if (!IsSuccess(got->status)) return std::unexpected(StatusError(url, got->status));
    return {};
}

}  // namespace virerud::updates
