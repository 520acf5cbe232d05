#pragma once
// The virtual lane's printer: a folder. Each job lands whole in PATH/job-NNNN.bin, numbered after
// the highest job already there; the printer is plugged in while the folder exists.

#include "lib/escpos/Sink.hpp"

#include <filesystem>

namespace virerud::escpos {

class DirSink final : public Sink {
public:
    // The address only supplies the ids for the "not found" text, as a real absent printer would.
    DirSink(std::filesystem::path dir, UsbAddress address) : dir_(std::move(dir)), address_(address) {}
    Result<> Send(std::span<const std::uint8_t> job) override;
    bool Connected() override;

private:
    std::filesystem::path dir_;
    UsbAddress address_;
};

// The highest NNNN of the job-NNNN.bin files in the folder, 0 when there is none.
unsigned long HighestJobNumber(const std::filesystem::path& dir);
std::string JobFileName(unsigned long number);

}  // namespace virerud::escpos
