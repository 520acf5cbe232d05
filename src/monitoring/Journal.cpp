/*
 * Validates a journal request, runs journalctl with it and returns the text, whole or narrowed to
 * the controller's lines. The shorter GrepJournalCtl hands the longer one a real command runner,
 * and the longer one does the work. Service name and both times are checked before the command
 * starts, so a bad value comes back as an error and no process runs.
 */
#include "monitoring/Journal.hpp"

#include "lib/logger/LoggerSync.hpp"

#include <cctype>
#include <string_view>

namespace virerud::monitoring {

namespace {

// The bounds test comes first, so callers may ask past the end and get false instead of an invalid
// read.
bool Digits(std::string_view s, std::size_t from, std::size_t count) {
    if (from + count > s.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "YYYY-MM-DD" then one blank, then "H:MM", "HH:MM" or either with ":SS". Value ranges are left
// to journalctl's own parser, whose refusal is the caller's answer.
bool IsJournalTime(std::string_view s) {
    // The size test precedes s[10], and the separators are read only after the digits before them
    // have matched.
    if (!(Digits(s, 0, 4) && s.size() > 10 && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' && Digits(s, 8, 2) &&
          s[10] == ' '))
        return false;
    std::string_view hour = s.substr(11);
    // Two digits are tried before one. For "9:05:30" the second character is a colon, so one digit
    // is taken, then ":05", and ":30" is left as the seconds.
    const std::size_t hourDigits = Digits(hour, 0, 2) ? 2 : Digits(hour, 0, 1) ? 1 : 0;
    if (hourDigits == 0) return false;
    hour.remove_prefix(hourDigits);
    if (!(hour.size() >= 3 && hour[0] == ':' && Digits(hour, 1, 2))) return false;
    hour.remove_prefix(3);
    return hour.empty() || (hour.size() == 3 && hour[0] == ':' && Digits(hour, 1, 2));
}

// A leading dash would make the name look like an option, and leaving out '*' and '?' keeps
// journalctl from treating the name as a pattern over several units.
bool IsUnitName(std::string_view s) {
    if (s.empty() || s.front() == '-') return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '@' || c == '.' || c == '_' || c == '-' || c == ':')) return false;
    return true;
}

std::string JoinArgs(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Keeps lines holding "CONTROL" anywhere, case-sensitively. Each kept line ends with a newline,
// even if the last input line had none.
std::string OwnLines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (line.find("CONTROL") != std::string_view::npos) {
            out += line;
            out += '\n';
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

Result<std::string> GrepJournalCtl(logger::LoggerSync& log, const std::string& serviceName, const std::string& since,
                                   const std::string& until, const std::string& tag) {
    return GrepJournalCtl(log, serviceName, since, until, tag,
                          [](const std::vector<std::string>& argv, const platform::CaptureLimits& limits) {
                              return platform::CaptureBounded(argv, limits);
                          });
}

Result<std::string> GrepJournalCtl(logger::LoggerSync& log, const std::string& serviceName, const std::string& since,
                                   const std::string& until, const std::string& tag, const CommandCapture& run) {
    // Logged ahead of the checks, so refused requests leave a trace too.
    log.Info(serviceName + " | " + since + " | " + until + " | " + tag);
    // Each value becomes one argument of journalctl; refuse anything that could read as an option
    // or as another time form.
    if (!IsUnitName(serviceName)) return Fail("invalid service name: " + serviceName);
    if (!IsJournalTime(since)) return Fail("invalid since time: " + since);
    if (!IsJournalTime(until)) return Fail("invalid until time: " + until);

    const std::vector<std::string> argv{"journalctl", "--user", "-u", serviceName, "--since", since, "--until", until};
    auto out = run(argv, platform::CaptureLimits{kJournalTimeLimit, kJournalMaxOutput});
    if (!out) {
        std::string text = out.error().text;
        // The command's own error output follows the general reason, so the caller sees
        // journalctl's words when it rejects a time such as "2024-13-40 9:05".
        if (!out.error().errorOutput.empty()) text += ": " + out.error().errorOutput;
        log.Errorf("Error Execute command: %v", JoinArgs(argv) + ": " + text);
        return Fail(std::move(text));
    }
    // The match is exact: "ALL" or an empty tag gets the narrowed output.
    if (tag == "all") return std::move(*out);
    return OwnLines(*out);
}

}  // namespace virerud::monitoring
