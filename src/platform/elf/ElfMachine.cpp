/*
 * Reads the first 20 bytes of a file, checks the ELF magic and returns the machine number in the
 * host's byte order.
 */
#include "platform/elf/ElfMachine.hpp"

#include "lib/logger/GoFormat.hpp"

#include <cerrno>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace virerud::platform::elf {

Result<std::uint16_t> ReadElfMachine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(logger::Sprintf("open %s: %s", path, std::strerror(errno)));
    // Sixteen identification bytes plus the two 2-byte fields that follow them.
    unsigned char header[EI_NIDENT + 4] = {};
    std::size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and read errors both leave got short, which the length test below turns into
        // an error.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header || std::memcmp(header, ELFMAG, SELFMAG) != 0) return Fail(path + ": not an ELF executable");
    // e_type (2 bytes) then e_machine (2 bytes) follow e_ident in both ELF classes.
    const unsigned char* m = header + EI_NIDENT + 2;
    // The file's own byte order decides: little-endian bytes b7 00 give 183, which is EM_AARCH64.
    if (header[EI_DATA] == ELFDATA2LSB) return static_cast<std::uint16_t>(m[0] | (m[1] << 8));
    if (header[EI_DATA] == ELFDATA2MSB) return static_cast<std::uint16_t>((m[0] << 8) | m[1]);
    return Fail(path + ": unknown ELF byte order");
}

}  // namespace virerud::platform::elf
