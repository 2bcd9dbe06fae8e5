#pragma once

#include <cstdint>
#include <vector>

namespace download {

inline constexpr int CHIME_SAMPLE_RATE = 44100;

// The completion chime: a soft, rising three-note bell arpeggio of about 1.2 s,
// mono, peaking near -6 dBFS, starting and ending in silence.
std::vector<std::int16_t> synthesize_chime();

// A plain PCM WAV (little-endian): the RIFF header, a 16-byte "fmt " chunk and
// the "data" chunk, nothing else. Samples are interleaved when channels > 1.
std::vector<unsigned char> pcm_wav(const std::vector<std::int16_t>& samples, int sample_rate,
                                   int channels);

}  // namespace download
