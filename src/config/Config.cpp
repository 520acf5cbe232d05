#include "config/Config.hpp"

#include "platform/file/File.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>


namespace virerud::config {

logger::LoggerSync& ConfigLogger() {
    // Styled once, here: the configuration is re-read from request tasks while other tasks log
    // through this logger, and appending the styles on every read would race with them and grow
    // the lists without end.
    struct Styled : logger::LoggerSync {
        Styled() : LoggerSync("CONFIG", false) { SetDefaultStyle(); }
    };
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static Styled log;
    return log;
}

namespace {

// Reads one key into a field; a value of the wrong type is collected as an error and leaves the
// field as it was, so the other keys are still taken.
template <class T>
void TakeYaml(const YAML::Node& root, const char* key, T& field, std::vector<std::string>& errors) {
    // Indexing a const node does not insert the key; a missing one gives a node that tests false.
    // An explicit null is treated like a missing key.
    const YAML::Node node = root[key];
    if (!node || node.IsNull()) return;
    try {
        // Thrown here so that a list or a map is reported by the same handler as a failed
        // conversion.
        if (!node.IsScalar()) throw YAML::BadConversion(node.Mark());
        // The assignment happens only after the conversion has succeeded, so a failure keeps the
        // old value.
        field = node.as<T>();
    } catch (const YAML::Exception&) {
        const std::string shown = node.IsScalar() ? node.Scalar() : (node.IsSequence() ? "!!seq" : "!!map");
        errors.push_back(fmt::format("line {}: cannot unmarshal `{}` into {} ({})", node.Mark().line + 1, shown,
                                     std::is_same_v<T, std::string> ? "string" : "int", key));
    }
}

std::string DecodeYaml(const std::string& content, Config& out) {
    YAML::Node root;
    try {
        root = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        return fmt::format("yaml: {}", e.what());
    }
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return "yaml: cannot unmarshal the document into a configuration mapping";
    std::vector<std::string> errors;
    TakeYaml(root, "base_url", out.BaseUrl, errors);
    TakeYaml(root, "user_name", out.UserName, errors);
    TakeYaml(root, "password", out.Password, errors);
    TakeYaml(root, "timeout", out.Timeout, errors);
    TakeYaml(root, "renew_rate", out.RenewRate, errors);
    TakeYaml(root, "location", out.Location, errors);
    TakeYaml(root, "gate", out.Gate, errors);
    TakeYaml(root, "api_token", out.ApiToken, errors);
    TakeYaml(root, "card_reader_framing", out.CardReaderFraming, errors);
    TakeYaml(root, "update_public_key", out.UpdatePublicKey, errors);
    TakeYaml(root, "log_keep_days", out.LogKeepDays, errors);
    TakeYaml(root, "log_keep_mb", out.LogKeepMegabytes, errors);
    TakeYaml(root, "download_url", out.DownloadUrl, errors);
    TakeYaml(root, "startup_update_limit", out.StartupUpdateLimit, errors);
    TakeYaml(root, "download_limit_mb", out.DownloadLimitMegabytes, errors);
    if (errors.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors) text += "\n  " + e;
    return text;
}

// The JSON counterpart of TakeYaml, stricter about types: a quoted "10" is refused for a number
// here, while YAML converts it.
template <class T>
void TakeJson(const nlohmann::json& root, const char* key, T& field, std::vector<std::string>& errors) {
    const auto it = root.find(key);
    if (it == root.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) { field = it->get<std::string>(); return; }
    } else {
        // 10 is accepted, but 10.0 is a floating-point value to the parser and ends up as an
        // error.
        if (it->is_number_integer()) { field = it->get<T>(); return; }
    }
    errors.push_back(fmt::format("json: cannot unmarshal {} into Go struct field Config.{}", it->type_name(), key));
}

// Takes eight keys; card-reader framing, the update key and the log limits are read from YAML
// only. Key names differ from the YAML ones, "BaseUrl" against "base_url". After a wrong type the
// other keys are still tried, but only the first error is returned.
std::string DecodeJson(const std::string& content, Config& out) {
    const nlohmann::json root = nlohmann::json::parse(content, nullptr, false);
    if (root.is_discarded()) return "invalid JSON";
    if (!root.is_object()) return fmt::format("json: cannot unmarshal {} into Config", root.type_name());
    std::vector<std::string> errors;
    TakeJson(root, "BaseUrl", out.BaseUrl, errors);
    TakeJson(root, "UserName", out.UserName, errors);
    TakeJson(root, "Password", out.Password, errors);
    TakeJson(root, "Timeout", out.Timeout, errors);
    TakeJson(root, "RenewRate", out.RenewRate, errors);
    TakeJson(root, "Location", out.Location, errors);
    TakeJson(root, "Gate", out.Gate, errors);
    TakeJson(root, "ApiToken", out.ApiToken, errors);
    return errors.empty() ? std::string{} : errors.front();
}

// Reads the whole file; returns the error text, empty on success. A directory or an unreadable
// file is an error even though opening it succeeds.
std::string ReadWhole(const std::string& fileName, std::string& content) {
    auto read = platform::file::ReadAll(fileName);
    if (!read) return read.error().Text();
    content = std::move(*read);
    return {};
}

// The last n characters (not bytes) of a UTF-8 text.
std::string LastChars(const std::string& s, std::size_t n) {
    std::size_t i = s.size();
    std::size_t count = 0;
    while (i > 0 && count < n) {
        --i;
        // UTF-8 continuation bytes have the top bits 10 and are not counted. For a two-byte
        // character C3 A9, A9 is passed over and C3 counts, so the cut never falls inside a
        // character. A text shorter than n is returned whole.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
    }
    return s.substr(i);
}

}  // namespace

namespace {

// The file holds the back-end password: only its owner may read or write it.
void KeepPrivate(const std::string& fileName) {
    struct stat st {};
    // A missing file is left for Load to report; directories and devices keep their mode.
    if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const unsigned mode = st.st_mode & 07777;
    // Tests the group and other bits: 0644 & 077 is 044, so the mode is changed, while 0600 and
    // 0700 give 0 and are left alone.
    if ((mode & 077) == 0) return;
    auto& log = ConfigLogger();
    // A failed chmod is logged but does not stop the start; the file is still read afterwards.
    if (::chmod(fileName.c_str(), 0600) == 0)
        log.Warn(fmt::format("{} had mode {:04o}, open to other users: set to 0600", fileName, mode));
    else
        log.Error(fmt::format("{} has mode {:04o}, open to other users, and cannot be set to 0600: {}", fileName, mode,
                              std::strerror(errno)));
}

// Reports a timeout that will not be used as written: 0 is logged as using 10, 90000 as using
// 86400. The stored Timeout stays unchanged, so users of the limit must ask EffectiveTimeout.
void WarnAboutTimeout(const Config& c) {
    const std::int64_t used = c.EffectiveTimeout();
    if (used == c.Timeout) return;
    ConfigLogger().Errorf("timeout %d is not a usable number of seconds for back-end calls: using %d", c.Timeout, used);
}

// Carries the partly decoded record together with both error texts, so each caller can decide
// whether a partial result is good enough.
struct Loaded {
    Config config;
    std::string readError;
    std::string parseError;
};

Loaded Load(const std::string& fileName) {
    auto& log = ConfigLogger();
    // Only the last four characters count, without the dot and with case respected: "lane.yaml"
    // gives "yaml", while "lane.YAML" does not match.
    const std::string ending = LastChars(fileName, 4);

    Loaded out;
    std::string content;
    out.readError = ReadWhole(fileName, content);
    if (!out.readError.empty()) log.Errorf("Reading file %s error: %v", fileName, out.readError);

    // After a failed read the content is empty: YAML takes that as an empty document, JSON adds
    // "invalid JSON" as a second error.
    if (ending == "yaml") out.parseError = DecodeYaml(content, out.config);
    else if (ending == "json") out.parseError = DecodeJson(content, out.config);
    else if (!out.readError.empty()) out.parseError = out.readError;
    if (!out.parseError.empty()) log.Errorf("Parsing file %s error: %v", fileName, out.parseError);
    const std::string& framing = out.config.CardReaderFraming;
    // An unknown framing is only warned about; the value stays in the record and acts like
    // "length", since only "quiet" is tested for.
    if (!framing.empty() && framing != "length" && !out.config.CardReaderQuietFraming())
        log.Warnf("card_reader_framing %q is neither \"length\" nor \"quiet\"; answers end by their length", framing);
    return out;
}

}  // namespace

std::int64_t Config::EffectiveTimeout() const {
    if (Timeout <= 0) return kDefaultTimeoutSeconds;
    return std::min(Timeout, kMaxTimeoutSeconds);
}

Config NewConfig(const std::string& fileName) {
    // Permissions are tightened before the read, so this happens even if decoding then fails.
    KeepPrivate(fileName);
    Loaded loaded = Load(fileName);
    WarnAboutTimeout(loaded.config);
    // A member of a local is not moved implicitly on return; without std::move the record would be
    // copied.
    return std::move(loaded.config);
}

Result<Config> ReadConfig(const std::string& fileName) {
    Loaded loaded = Load(fileName);
    // Checked first because a failed read can also leave a parse error behind, and the read error
    // names the real cause.
    if (!loaded.readError.empty()) return Fail(fmt::format("Reading file {} error: {}", fileName, loaded.readError));
    if (!loaded.parseError.empty())
        return Fail(fmt::format("Parsing file {} error: {}", fileName, loaded.parseError));
    return std::move(loaded.config);
}

Result<> RewriteConfig(const std::string& fileName) {
    // Two rewrites at once would each start from a read the other is about to replace.
    static std::mutex rewriting;
    // Held until the function returns, so the read and the replacement form one step for other
    // callers in this process.
    std::scoped_lock lock(rewriting);
    auto read = ReadConfig(fileName);
    if (!read) return std::unexpected(read.error());
    return read->UpdateConfig(fileName);
}

Result<> Config::UpdateConfig(const std::string& path) const {
    auto& log = ConfigLogger();
    std::string bytes;
    try {
        YAML::Emitter out;
        out << YAML::BeginMap;
        out << YAML::Key << "base_url" << YAML::Value << BaseUrl;
        out << YAML::Key << "user_name" << YAML::Value << UserName;
        out << YAML::Key << "password" << YAML::Value << Password;
        out << YAML::Key << "timeout" << YAML::Value << Timeout;
        out << YAML::Key << "renew_rate" << YAML::Value << RenewRate;
        out << YAML::Key << "location" << YAML::Value << Location;
        out << YAML::Key << "gate" << YAML::Value << Gate;
        if (!ApiToken.empty()) out << YAML::Key << "api_token" << YAML::Value << ApiToken;
        if (!CardReaderFraming.empty())
            out << YAML::Key << "card_reader_framing" << YAML::Value << CardReaderFraming;
        if (!UpdatePublicKey.empty())
            out << YAML::Key << "update_public_key" << YAML::Value << YAML::Literal << UpdatePublicKey;
        if (LogKeepDays != 0) out << YAML::Key << "log_keep_days" << YAML::Value << LogKeepDays;
        if (LogKeepMegabytes != 0) out << YAML::Key << "log_keep_mb" << YAML::Value << LogKeepMegabytes;
        if (!DownloadUrl.empty()) out << YAML::Key << "download_url" << YAML::Value << DownloadUrl;
        if (StartupUpdateLimit != 0) out << YAML::Key << "startup_update_limit" << YAML::Value << StartupUpdateLimit;
        if (DownloadLimitMegabytes != 0)
            out << YAML::Key << "download_limit_mb" << YAML::Value << DownloadLimitMegabytes;
        out << YAML::EndMap;
        if (!out.good()) throw std::runtime_error(out.GetLastError());
        bytes = std::string(out.c_str()) + "\n";
    } catch (const std::exception& e) {
        const std::string text = fmt::format("failed to marshal YAML: {}", e.what());
        log.Error(text);
        return Fail(text);
    }

    // Written beside the target and renamed over it, so a power cut leaves either the old or the
    // new file, and the password is never readable by others, not even for a moment.
    if (auto written = platform::file::AtomicReplace(path, bytes, {.mode = 0600, .syncDirectory = true}); !written) {
        const std::string text = fmt::format("failed to write file: {}", written.error().Text());
        log.Error(text);
        return Fail(text);
    }
    log.Info("Configuration updated successfully");
    return {};
}

}  // namespace virerud::config
