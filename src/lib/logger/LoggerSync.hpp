#pragma once
// A tagged logger that writes every line synchronously to a daily-named file (plain) and to the
// console (ANSI-styled). No queue, no background writer: a line is on disk when the call returns.

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::logger {

// ANSI display codes.
enum Style : std::int8_t {
    StyleFontNone = 0,
    StyleFontBold = 1,
    StyleFontComment = 2,
    StyleFontItalic = 3,
    StyleFontUnderline = 4,
    StyleFgBlack = 30,
    StyleFgRed = 31,
    StyleFgGreen = 32,
    StyleFgYellow = 33,
    StyleFgBlue = 34,
    StyleFgMagenta = 35,
    StyleFgCyan = 36,
    StyleFgWhite = 37,
    StyleFgDefault = 39,
    StyleBgBlack = 40,
    StyleBgRed = 41,
    StyleBgGreen = 42,
    StyleBgYellow = 43,
    StyleBgBlue = 44,
    StyleBgMagenta = 45,
    StyleBgCyan = 46,
    StyleBgWhite = 47,
    StyleBgDefault = 49,
};

enum class Level { Info, Warn, Error, Fatal };

class LoggerSync {
public:
    // NewSync: tags of six characters or fewer are padded to seven, then bracketed.
    LoggerSync(std::string_view tag, bool enDebug);
    ~LoggerSync();
    LoggerSync(const LoggerSync&) = delete;
    LoggerSync& operator=(const LoggerSync&) = delete;

    // Appends the default codes to every style list (a second call repeats them).
    void SetDefaultStyle();
    // Turns on file output into <path>/<local date at this moment>:<objectName>.txt.
    void SetWriteFilesEnable(const std::string& path, const std::string& objectName);

    template <class... A> void Info(const A&... v) { Log(Level::Info, Sprint(v...)); }
    template <class... A> void Warn(const A&... v) { Log(Level::Warn, Sprint(v...)); }
    template <class... A> void Error(const A&... v) { Log(Level::Error, Sprint(v...)); }
    template <class... A> void Infof(std::string_view f, const A&... v) { Log(Level::Info, Sprintf(f, v...)); }
    template <class... A> void Warnf(std::string_view f, const A&... v) { Log(Level::Warn, Sprintf(f, v...)); }
    template <class... A> void Errorf(std::string_view f, const A&... v) { Log(Level::Error, Sprintf(f, v...)); }
    // Logs at FATAL and ends the process with exit status 1.
    template <class... A> [[noreturn]] void Fatal(const A&... v) { FatalLine(Sprint(v...)); }
    template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... v) { FatalLine(Sprintf(f, v...)); }

    // One line at a level, already formatted.
    void Log(Level level, std::string_view message);

    const std::string& tag() const { return tag_; }
    const std::string& fileName() const { return fileName_; }
    const std::string& path() const { return path_; }
    bool writeFileEnabled() const { return writeFileEnable_; }
    bool hasFile() const { return fd_.valid(); }

    std::vector<std::int8_t> infoStyle, warnStyle, errorStyle, debugStyle, panicStyle, fatalStyle;

private:
    [[noreturn]] void FatalLine(std::string_view message);

    std::string tag_;
    bool enDebug_;
    bool writeFileEnable_ = false;
    std::string objectName_;
    platform::file::UniqueFd fd_;
    std::string fileName_;
    std::string path_;
};

// "[2025-01-31 08:05:09.042] [INFO ] [GPIO   ]: message" without styles or newline.
std::string FormatLine(Level level, std::string_view tag, std::string_view message, std::string_view timestamp);
// Local time now as "2025-01-31 08:05:09.042".
std::string NowStamp();
// Writes a whole console line (a newline is added) to standard output, one line at a time.
void ConsoleWrite(std::string_view line);

}  // namespace virerud::logger
