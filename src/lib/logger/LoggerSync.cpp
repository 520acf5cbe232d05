/*
 * Builds one timestamped text line from a level, a bracketed tag and a message, appends it plain
 * to a log file if one is open, then prints it to standard output with ANSI codes around it. Log
 * is the path both outputs share: FormatLine makes the text, the file gets it first and
 * ConsoleWrite prints the styled copy. Colours need SetDefaultStyle or codes put into the public
 * lists beforehand, and file output needs SetWriteFilesEnable. Console lines from every logger in
 * the process pass through one mutex.
 */
#include "lib/logger/LoggerSync.hpp"

#include "common/EndProcess.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::logger {

namespace {

// A function-local static is built on first use, in a thread-safe way, so even a logger used
// during static initialisation finds a ready mutex.
std::mutex& ConsoleMutex() {
    static std::mutex m;
    return m;
}

// write may accept just part of the data, so the accepted prefix is cut off and the rest is tried
// again until nothing is left.
void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal that interrupts the call loses nothing, so it is retried; any other error
            // drops the rest of the data without a report.
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string_view LevelTag(Level level) {
    switch (level) {
    case Level::Info: return "[INFO ] ";
    case Level::Warn: return "[WARN ] ";
    case Level::Error: return "[ERROR] ";
    case Level::Fatal: return "[FATAL] ";
    }
    // Reached with a value outside the enum, which is then labelled as info.
    return "[INFO ] ";
}

std::string LocalDate() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Joins the codes as an ANSI sequence expects them: {1, 30, 41} becomes "1;30;41". An empty list
// gives an empty string.
std::string StyleCodes(const std::vector<std::int8_t>& style) {
    std::string out;
    for (std::size_t i = 0; i < style.size(); ++i) {
        if (i > 0) out += ';';
        out += fmt::format("{}", static_cast<int>(style[i]));
    }
    return out;
}

}  // namespace

std::string NowStamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Taken from the same reading of the clock as secs, so the two parts cannot fall into
    // different seconds. A count ending in 9042 leaves 42, printed as 042.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string FormatLine(Level level, std::string_view tag, std::string_view message, std::string_view timestamp) {
    std::string line;
    // The fixed parts take 36 characters (1 + 23 for the timestamp, 2, 8 for the level, 2), so 40
    // spares a reallocation.
    line.reserve(40 + tag.size() + message.size());
    line += '[';
    line += timestamp;
    line += "] ";
    line += LevelTag(level);
    line += tag;
    line += ": ";
    line += message;
    return line;
}

void ConsoleWrite(std::string_view line) {
    // The newline is joined on before the lock is taken, so text and line end go out together.
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(ConsoleMutex());
    WriteAll(STDOUT_FILENO, whole);
}

LoggerSync::LoggerSync(std::string_view tag, bool enDebug) : enDebug_(enDebug) {
    std::string padded(tag);
    if (padded.size() <= 6) padded.resize(7, ' ');
    tag_ = "[" + padded + "]";
}

LoggerSync::~LoggerSync() = default;

void LoggerSync::SetDefaultStyle() {
    infoStyle.push_back(StyleFgWhite);
    warnStyle.push_back(StyleFgYellow);
    errorStyle.push_back(StyleFgRed);
    debugStyle.insert(debugStyle.end(), {StyleFontItalic, StyleFontComment});
    panicStyle.insert(panicStyle.end(), {StyleFontBold, StyleFgBlack, StyleBgMagenta});
    fatalStyle.insert(fatalStyle.end(), {StyleFontBold, StyleFgBlack, StyleBgRed});
}

void LoggerSync::SetWriteFilesEnable(const std::string& path, const std::string& objectName) {
    objectName_ = objectName;
    path_ = path;
    // With an error_code the call does not throw; a failure is printed and the file is still tried
    // below.
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        ConsoleWrite(fmt::format("Error creating directory: {}", ec.message()));
    } else {
        // create_directories uses 0777 minus the umask, as wanted; nothing more to do.
    }
    fileName_ = LocalDate() + ":" + objectName + ".txt";
    const std::string full = path + "/" + fileName_;

    struct stat st{};
    // O_TRUNC is used just when stat finds no file, so a restart on the same day keeps the lines
    // already written.
    if (::stat(full.c_str(), &st) != 0) {
        // Log lines can carry card numbers: not readable by other users. An existing file keeps its mode.
        const platform::file::UniqueFd created(::open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (!created.valid()) {
            ConsoleWrite(fmt::format("Error creating file: {}", std::strerror(errno)));
            // The flag records that file output was asked for, not that it works, which is why Log
            // tests the descriptor as well.
            writeFileEnable_ = true;
            return;
        }
    }
    fd_.Reset(::open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd_.valid()) ConsoleWrite(fmt::format("Error opening file: {}", std::strerror(errno)));
    writeFileEnable_ = true;
}

void LoggerSync::Log(Level level, std::string_view message) {
    const std::string line = FormatLine(level, tag_, message, NowStamp());
    if (writeFileEnable_ && fd_.valid()) {
        // One append per line keeps lines of concurrent writers whole; a failed write is ignored.
        (void)platform::file::WriteAll(fd_.get(), line + '\n', path_);
    }
    const std::vector<std::int8_t>* style = &infoStyle;
    switch (level) {
    case Level::Info: style = &infoStyle; break;
    case Level::Warn: style = &warnStyle; break;
    case Level::Error: style = &errorStyle; break;
    case Level::Fatal: style = &fatalStyle; break;
    }
    // The closing reset code keeps this line's colours from spilling into whatever is printed
    // next.
    ConsoleWrite("\x1b[" + StyleCodes(*style) + "m" + line + "\x1b[0m");
}

void LoggerSync::FatalLine(std::string_view message) {
    Log(Level::Fatal, message);
    EndProcess(1);
}

}  // namespace virerud::logger
