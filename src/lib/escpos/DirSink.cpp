/*
 * Delivers a print job as a file in a folder. Send writes the bytes under a temporary name in that
 * folder, hard-links them to the next free job number, then removes the temporary name. The number
 * comes from scanning the names already there, so no counter is kept between jobs.
 */
#include "lib/escpos/DirSink.hpp"

#include "platform/file/File.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace virerud::escpos {
namespace {

// Writes the job to a hidden temporary file first, so whoever watches the folder never sees half
// a job under a job-NNNN.bin name.
Result<std::filesystem::path> WriteTemporary(const std::filesystem::path& dir, std::span<const std::uint8_t> job) {
    const std::string_view bytes(reinterpret_cast<const char*>(job.data()), job.size());
    auto written = platform::file::WriteTemporary((dir / ".job-XXXXXX").string(), bytes, {.mode = 0600, .sync = false});
    if (!written) {
        const auto& e = written.error();
        if (e.op == "create") return Fail(fmt::format("print job file in {}: {}", dir.string(), std::strerror(e.code)));
        return Fail(fmt::format("print job file {}: {}", e.path, std::strerror(e.code)));
    }
    return std::filesystem::path(*written);
}

}  // namespace

// Four digits is a minimum, not a limit: 7 gives job-0007.bin and 12345 gives job-12345.bin.
std::string JobFileName(unsigned long number) { return fmt::format("job-{:04d}.bin", number); }

unsigned long HighestJobNumber(const std::filesystem::path& dir) {
    unsigned long highest = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        constexpr std::string_view prefix = "job-", suffix = ".bin";
        // The <= demands at least one character between prefix and suffix, so "job-.bin" is
        // skipped.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        unsigned long n = 0;
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The number must fill the whole gap: "0007" counts as 7, while "12a" stops early and is
        // ignored, as is a value too large for the type.
        if (err == std::errc() && end == digits.data() + digits.size() && n > highest) highest = n;
    }
    return highest;
}

Result<> DirSink::Send(std::span<const std::uint8_t> job) {
    if (!Connected()) return Fail(NotFoundText(address_.vid, address_.pid));
    auto temp = WriteTemporary(dir_, job);
    if (!temp) return std::unexpected(temp.error());

    // A hard link never replaces an existing job; if another writer took the number, take the next.
    Result<> result;
    for (unsigned long number = HighestJobNumber(dir_) + 1;; ++number) {
        std::error_code ec;
        // Hard links work only within one file system, which is why the temporary file is made in
        // the same folder.
        std::filesystem::create_hard_link(*temp, dir_ / JobFileName(number), ec);
        if (!ec) break;
        if (ec != std::errc::file_exists) {
            result = Fail(fmt::format("print job file {}: {}", (dir_ / JobFileName(number)).string(), ec.message()));
            break;
        }
    }
    std::error_code ignored;
    // Runs after success and failure alike. After a successful link it drops only the extra name;
    // the job's data stays under its numbered one.
    std::filesystem::remove(*temp, ignored);
    return result;
}

bool DirSink::Connected() {
    std::error_code ec;
    return std::filesystem::is_directory(dir_, ec);
}

}  // namespace virerud::escpos
