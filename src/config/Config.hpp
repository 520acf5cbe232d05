#pragma once
// The start-up configuration: how to reach the parking back end and who this lane is.

#include "common/Result.hpp"
#include "common/Version.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstdint>
#include <string>

namespace virerud::config {

inline constexpr const char* kDefaultDownloadUrl = "https://download.virerud.example";
inline constexpr std::int64_t kDefaultStartupUpdateSeconds = 180;
inline constexpr std::int64_t kDefaultDownloadMegabytes = 512;

struct Config {
    std::string BaseUrl;    // base_url
    std::string UserName;   // user_name
    std::string Password;   // password; never logged
    std::int64_t Timeout = 0;    // timeout, seconds
    std::int64_t RenewRate = 0;  // renew_rate, seconds
    std::int64_t Location = 0;   // location
    std::string Gate;       // gate
    // api_token: optional shared secret of the local API; empty leaves the API open. Never logged.
    std::string ApiToken;
    // card_reader_framing: "quiet" ends every card-reader answer with 500 ms of silence, for
    // readers that need the old pauses; absent or "length": answers end by their declared length.
    std::string CardReaderFraming;
    // update_public_key: PEM text of an Ed25519 public key; when set, a release is installed only
    // with a detached signature ("<its URL>.sig") that this key verifies.
    std::string UpdatePublicKey;
    // log_keep_days, log_keep_mb: how much of the daily log files to keep; absent or 0 takes the
    // defaults (kLogKeepDays, kLogKeepMegabytes).
    std::int64_t LogKeepDays = 0;
    std::int64_t LogKeepMegabytes = 0;
    // download_url: the server of the front end's start script; absent: kDefaultDownloadUrl.
    std::string DownloadUrl;
    // startup_update_limit: seconds the start-up may spend installing a new release before the
    // lane opens on the running one; absent or 0: kDefaultStartupUpdateSeconds.
    std::int64_t StartupUpdateLimit = 0;
    // download_limit_mb: the largest file an update downloads; absent or 0: kDefaultDownloadMegabytes.
    std::int64_t DownloadLimitMegabytes = 0;

    bool CardReaderQuietFraming() const { return CardReaderFraming == "quiet"; }
    std::string EffectiveDownloadUrl() const { return DownloadUrl.empty() ? kDefaultDownloadUrl : DownloadUrl; }
    std::int64_t EffectiveStartupUpdateLimit() const {
        return StartupUpdateLimit > 0 ? StartupUpdateLimit : kDefaultStartupUpdateSeconds;
    }
    std::int64_t EffectiveDownloadLimitMegabytes() const {
        return DownloadLimitMegabytes > 0 ? DownloadLimitMegabytes : kDefaultDownloadMegabytes;
    }

    // The back-end time limit in seconds as the calls use it: a missing, zero or negative
    // timeout would mean no limit at all and is replaced by kDefaultTimeoutSeconds; more than
    // kMaxTimeoutSeconds is cut to it.
    std::int64_t EffectiveTimeout() const;

    // Rewrites the file as YAML with the seven keys in order, then the optional keys that are
    // set; owner read/write only, replaced atomically.
    Result<> UpdateConfig(const std::string& path) const;

    bool operator==(const Config&) const = default;
};

// Reads the file (a file open to other users is made owner-only, with a warning: it holds the
// password); the decoder is chosen by the last four characters of its name ("yaml" or
// "json"). Problems are logged and leave the affected fields empty.
Config NewConfig(const std::string& fileName);

// Like NewConfig, but any read or decoding problem is an error: a file is only ever rewritten
// from a clean read, never from a partial record.
Result<Config> ReadConfig(const std::string& fileName);

// Reads the file cleanly and writes it back; rewrites in this process run one at a time. A file
// that cannot be read or decoded is left untouched and the reason returned.
Result<> RewriteConfig(const std::string& fileName);

// The configuration package's own logger: console only.
logger::LoggerSync& ConfigLogger();

inline constexpr std::int64_t kDefaultTimeoutSeconds = 10;
inline constexpr std::int64_t kLogKeepDays = 30;
inline constexpr std::int64_t kLogKeepMegabytes = 200;
inline constexpr std::int64_t kMaxTimeoutSeconds = 24 * 60 * 60;

inline constexpr const char* kVersion = kReleaseVersion;
inline constexpr const char* kChangeLog = "Add message on UI and ticket for ORLO transaction";

}  // namespace virerud::config
