#include "companion/CompanionSocket.hpp"

#include "common/TaskGroup.hpp"
#include "global/Global.hpp"
#include "platform/unixsocket/UnixStream.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace virerud::companion {

namespace {
constexpr int kMaxCsvErrors = 3;

// The socket sits in a folder below /tmp, which any local user could have made first and filled
// with a socket of their own. The folder must be a real folder of this user or root that no one
// else may write to, and the socket must belong to one of the two as well.
Result<> CheckTrusted(const std::string& socketPath) {
    const std::filesystem::path socket(socketPath);
    const std::string dir = socket.parent_path().string();
    const uid_t self = ::geteuid();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {};  // no folder: connecting fails on its own
    if (!S_ISDIR(st.st_mode) || (st.st_uid != self && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fail(fmt::format("companion socket folder {} is not trusted: owner {}, mode {:04o}", dir, st.st_uid,
                                st.st_mode & 07777));
    if (::lstat(socketPath.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || (st.st_uid != self && st.st_uid != 0)))
        return Fail(fmt::format("companion socket {} is not trusted: owner {}", socketPath, st.st_uid));
    return {};
}
}  // namespace

CompanionSocket::CompanionSocket(std::shared_ptr<logger::LoggerSync> log, CompanionSocketOptions options)
    : log_(std::move(log)), options_(std::move(options)) {}

Result<UdsResponsePayload> CompanionSocket::Exchange(const UdsRequestPayload& request) const {
    using platform::UnixStream;
    if (auto trusted = CheckTrusted(options_.socketPath); !trusted) return std::unexpected(trusted.error());
    const auto deadline = UnixStream::Clock::now() + options_.exchangeTimeout;
    auto stream = UnixStream::Connect(options_.socketPath, deadline);
    if (!stream) return std::unexpected(stream.error());

    UdsResponsePayload response;
    const std::string body = EncodeRequest(request);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!stream->WriteAll(bytes, deadline)) return response;

    // The answer is one object of at most 1024 bytes; it is complete as soon as it decodes, so a
    // companion that keeps the connection open is not waited for.
    std::array<std::uint8_t, kMaxReplySize> buffer{};
    std::size_t have = 0;
    while (have < buffer.size()) {
        auto n = stream->ReadSome(std::span(buffer).subspan(have), deadline);
        if (!n || *n == 0) break;
        have += *n;
        if (DecodeResponse(std::string_view(reinterpret_cast<const char*>(buffer.data()), have), response))
            return response;
    }
    DecodeResponse(std::string_view(reinterpret_cast<const char*>(buffer.data()), have), response);
    return response;
}

Result<UdsResponsePayload> CompanionSocket::cmd(const std::string& command, const std::string& gateType, int hours,
                                                int minutes) const {
    return Exchange(UdsRequestPayload{command, UdsRequestDataType{gateType, hours, minutes, ""}});
}

Result<UdsResponsePayload> CompanionSocket::SetGetCsvState(const std::string& csvState) const {
    return Exchange(UdsRequestPayload{"csv", UdsRequestDataType{"", 0, 0, csvState}});
}

void CompanionSocket::CsvStateWait(std::stop_token st) const {
    const auto started = std::chrono::steady_clock::now();
    int errors = 0;
    for (;;) {
        auto answer = SetGetCsvState("");
        if (!answer) {
            if (log_) log_->Error("CSV R/W error: " + answer.error().text);
            ++errors;
        }
        if (errors > kMaxCsvErrors) {
            if (log_) log_->Error("CSV R/W maximum retry reached, aborting");
            return;
        }
        if (answer && answer->Data.CsvState == "idle") {
            if (log_) log_->Info("CSV R/W state is idle, continue the process");
            return;
        }
        // A companion stuck busy or silent must not keep a paid exit waiting for ever: the lock
        // is advisory, so after the limit the flow goes on.
        if (std::chrono::steady_clock::now() - started >= options_.csvWaitLimit) {
            if (log_) log_->Warn("CSV R/W waiting time limit reached, continue the process");
            return;
        }
        if (log_) log_->Info("Waiting CSV R/W state to be idle...");
        if (!SleepFor(st, options_.csvPollInterval)) return;
    }
}

}  // namespace virerud::companion
