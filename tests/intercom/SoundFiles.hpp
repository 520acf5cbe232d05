#pragma once
// The simulated devices' files as sound: a tone appended to the microphone file, and how loud
// and how much of one frequency the last stretch of the speaker file is.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace virerud::intercom::test {

inline void AppendTone(const std::string& path, double freq, double seconds, int amplitude, int rate = 48000) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

inline std::vector<std::int16_t> Tail(const std::string& path, double seconds, int rate = 48000) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    const std::streamoff want = std::min<std::streamoff>(size, static_cast<std::streamoff>(seconds * rate) * 2) & ~1;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(want / 2));
    in.seekg(size - want);
    in.read(reinterpret_cast<char*>(samples.data()), want);
    return samples;
}

struct SoundFigures {
    double rms = 0;
    double share = 0;  // share of the energy at the frequency asked about (0..1)
};

// Goertzel power at `freq` against the whole signal's energy.
inline SoundFigures Measure(const std::vector<std::int16_t>& samples, double freq, int rate = 48000) {
    SoundFigures f;
    if (samples.empty()) return f;
    double energy = 0, s1 = 0, s2 = 0;
    const double coeff = 2 * std::cos(2 * std::numbers::pi * freq / rate);
    for (auto v : samples) {
        energy += double(v) * v;
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const double n = double(samples.size());
    f.rms = std::sqrt(energy / n);
    f.share = energy > 0 ? std::min(1.0, 2 * power / (n * energy)) : 0;
    return f;
}

}  // namespace virerud::intercom::test
