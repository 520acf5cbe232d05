/*
 * Opens a path, maps its first bytes for shared reading and writing, and passes the address to an
 * object that unmaps it once. Open builds that object only after mmap has succeeded and returns
 * the failing step as text otherwise. A null address marks an object whose mapping was moved away,
 * which Unmap then skips.
 */
#include "platform/gpio/MappedMemory.hpp"

#include "platform/file/File.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace virerud::platform::gpio {

Result<MappedMemory> MappedMemory::Open(const std::string& path, std::size_t length) {
    file::UniqueFd fd(::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd.valid()) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    // The size check applies to regular files alone; for a device st_size does not tell how much
    // can be mapped, so mmap decides.
    struct stat st{};
    // A regular file shorter than the mapping would fault on access instead of failing here.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) < length)
        return Fail(fmt::format("map {}: file holds {} bytes, {} needed", path, st.st_size, length));
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) return Fail(fmt::format("map {}: {}", path, std::strerror(errno)));
    // The mapping stays valid after the descriptor is closed.
    return MappedMemory(address, length);
}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its address and length are overwritten, or nothing could
        // unmap it later.
        Unmap();
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

MappedMemory::~MappedMemory() { Unmap(); }

void MappedMemory::Unmap() {
    if (address_ != nullptr) ::munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
}

}  // namespace virerud::platform::gpio
