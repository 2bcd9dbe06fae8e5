#include "download/chime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using download::CHIME_SAMPLE_RATE;

double dbfs(int amplitude) { return 20 * std::log10(amplitude / 32768.0); }

int peak_of(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int{s[i]}));
    return peak;
}

TEST(Chime, ShortWithItsPeakNearMinusSixDecibels) {
    const auto s = download::synthesize_chime();
    const double seconds = static_cast<double>(s.size()) / CHIME_SAMPLE_RATE;
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 1.5);
    EXPECT_NEAR(dbfs(peak_of(s, 0, s.size())), -6.0, 0.3);
}

TEST(Chime, StartsAndEndsInSilenceWithoutClicks) {
    const auto s = download::synthesize_chime();
    ASSERT_GT(s.size(), 4410u);
    const std::size_t ms = CHIME_SAMPLE_RATE / 1000;
    EXPECT_EQ(s.front(), 0);
    EXPECT_EQ(s.back(), 0);
    // The strike swells over a few milliseconds instead of jumping in.
    EXPECT_LT(dbfs(peak_of(s, 0, ms)), -25.0);
    // The tail has died away well before the last sample.
    EXPECT_LT(dbfs(peak_of(s, s.size() - 20 * ms, s.size())), -50.0);
    // A click is a sudden step. The chime's own steepest step is under 6% of
    // full scale (its partials stay below 2.2 kHz); a cut or a wrap-around is far larger.
    int steepest = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        steepest = std::max(steepest, std::abs(int{s[i]} - int{s[i - 1]}));
    EXPECT_LT(steepest, 0.1 * 32768);
}

TEST(Chime, WavHasOnlyHeaderFormatAndData) {
    const std::vector<std::int16_t> samples = {0, 1, -2, 32767, -32768, 0};
    const auto wav = download::pcm_wav(samples, 44100, 2);
    const std::vector<unsigned char> expected = {
        'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E',  // RIFF size 36 + 12
        'f', 'm', 't', ' ', 16, 0, 0, 0,                       // 16-byte format chunk
        1, 0, 2, 0,                                            // PCM, two channels
        0x44, 0xAC, 0, 0,                                      // 44100 Hz
        0x10, 0xB1, 0x02, 0,                                   // 176400 bytes per second
        4, 0, 16, 0,                                           // block of 4 bytes, 16 bits
        'd', 'a', 't', 'a', 12, 0, 0, 0,
        0, 0, 1, 0, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0, 0,
    };
    EXPECT_EQ(wav, expected);
}

TEST(Chime, WavOfTheChimeIsMonoSixteenBitAt44100) {
    const auto s = download::synthesize_chime();
    const auto wav = download::pcm_wav(s, CHIME_SAMPLE_RATE, 1);
    ASSERT_EQ(wav.size(), 44 + 2 * s.size());
    auto u32 = [&](std::size_t at) {
        return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | static_cast<std::uint32_t>(wav[at + 3]) << 24;
    };
    EXPECT_EQ(u32(4), wav.size() - 8);
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(wav[22], 1);  // mono
    EXPECT_EQ(u32(40), 2 * s.size());
    EXPECT_EQ(wav[44 + 2 * 1000] | wav[45 + 2 * 1000] << 8, static_cast<std::uint16_t>(s[1000]));
}

}  // namespace
