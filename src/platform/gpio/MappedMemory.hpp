#pragma once
// A shared read/write mapping of a device or file, unmapped on destruction.

#include "common/Result.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace virerud::platform::gpio {

class MappedMemory {
public:
    // Maps `length` bytes from the start of `path`.
    static Result<MappedMemory> Open(const std::string& path, std::size_t length);

    MappedMemory(MappedMemory&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    MappedMemory& operator=(MappedMemory&& other) noexcept;
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;
    ~MappedMemory();

    void* address() const { return address_; }
    std::size_t length() const { return length_; }

private:
    MappedMemory(void* address, std::size_t length) : address_(address), length_(length) {}
    void Unmap();

    void* address_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace virerud::platform::gpio
