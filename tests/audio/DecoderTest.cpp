#include "audio/Prompts.hpp"
#include "platform/mpg123/Decoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace virerud {
namespace {

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Seconds of 44.1 kHz stereo sound in the file, or -1 when it does not decode.
double DecodedSeconds(const std::filesystem::path& p) {
    auto bytes = ReadBytes(p);
    auto decoder = mpg123::Decoder::Open(bytes, 44100);
    if (!decoder) return -1;
    std::vector<std::int16_t> chunk(4096);
    std::size_t samples = 0;
    for (;;) {
        auto n = decoder->Read(chunk);
        if (!n) return -1;
        if (*n == 0) break;
        samples += *n;
    }
    return static_cast<double>(samples) / (44100.0 * 2);
}

TEST(Mpg123Decoder, DeliversStereoAt44100WhateverTheFile) {
    struct Case {
        const char* file;
        double seconds;
    };
    // The mono 22 050 Hz tone comes out resampled and doubled to stereo, not at the wrong speed.
    for (const Case c : {Case{"tone-short.mp3", 0.3}, Case{"tone-mono-22k.mp3", 0.5}}) {
        double got = DecodedSeconds(std::filesystem::path(AUDIO_TEST_TONES) / c.file);
        EXPECT_NEAR(got, c.seconds, 0.1) << c.file;  // MP3 adds encoder delay and padding
    }
}

TEST(Mpg123Decoder, RefusesBytesWithoutMp3Frames) {
    const std::string text = "this is a text file, not a recording\n";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(mpg123::Decoder::Open(bytes));
    EXPECT_FALSE(mpg123::Decoder::Open(std::vector<std::uint8_t>{}));
}

// The build makes every prompt; each must be a 44.1 kHz stereo recording of some length.
TEST(PromptFiles, EveryPromptIsMadeAndDecodes) {
    for (std::string_view prompt : audio::prompts::All) {
        auto name = std::filesystem::path(prompt).filename();
        auto path = std::filesystem::path(AUDIO_TEST_PROMPTS) / name;
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_GT(DecodedSeconds(path), 0.5) << path;
    }
}

}  // namespace
}  // namespace virerud
