#pragma once
// The machine an ELF executable is built for, read from its header: a release for another
// processor must never replace the running one.

#include "common/Result.hpp"

#include <cstdint>
#include <string>

namespace virerud::platform::elf {

// The header's e_machine (EM_AARCH64, EM_X86_64, ...); an error when the file is no ELF file.
Result<std::uint16_t> ReadElfMachine(const std::string& path);

}  // namespace virerud::platform::elf
