#include "download/chime.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace download {
namespace {

constexpr double PI = 3.14159265358979323846;

struct Note {
    double freq;     // Hz
    double onset;    // s
    double gain;
    double decay;    // s, time constant of the fundamental
};

// C5, E5, G5: an ascending major triad reads as "done", not as an alert.
constexpr Note NOTES[] = {
    {523.25, 0.00, 1.00, 0.32},
    {659.26, 0.11, 0.90, 0.34},
    {783.99, 0.22, 0.85, 0.40},
};

// Bell-like partials: the octave adds warmth, the inharmonic 2.76 the shimmer
// of a struck bar. Higher partials die away faster, as they do on a real bell.
struct Partial {
    double ratio;
    double gain;
    double decay_scale;
};
constexpr Partial PARTIALS[] = {
    {1.00, 1.00, 1.00},
    {2.00, 0.25, 0.50},
    {2.76, 0.10, 0.30},
};

constexpr double LENGTH = 1.2;      // s
constexpr double ATTACK = 0.006;    // s: soft enough to avoid a click, still a strike
constexpr double FADE_OUT = 0.15;   // s: brings the tail exactly to zero
constexpr double PEAK = 0.5;        // -6 dBFS

double raised_cosine(double x) {  // 0 at x <= 0, 1 at x >= 1, smooth between
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    return 0.5 - 0.5 * std::cos(PI * x);
}

void put_le(std::vector<unsigned char>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_tag(std::vector<unsigned char>& out, std::string_view tag) {
    for (char c : tag) out.push_back(static_cast<unsigned char>(c));
}

}  // namespace

std::vector<std::int16_t> synthesize_chime() {
    const auto count = static_cast<std::size_t>(LENGTH * CHIME_SAMPLE_RATE);
    std::vector<double> mix(count, 0.0);
    for (const Note& note : NOTES) {
        const auto first = static_cast<std::size_t>(note.onset * CHIME_SAMPLE_RATE);
        for (std::size_t i = first; i < count; ++i) {
            const double t = static_cast<double>(i - first) / CHIME_SAMPLE_RATE;
            double v = 0;
            for (const Partial& p : PARTIALS)
                v += p.gain * std::exp(-t / (note.decay * p.decay_scale)) *
                     std::sin(2 * PI * note.freq * p.ratio * t);
            mix[i] += note.gain * raised_cosine(t / ATTACK) * v;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double left = static_cast<double>(count - 1 - i) / CHIME_SAMPLE_RATE;
        mix[i] *= raised_cosine(left / FADE_OUT);
    }

    double peak = 0;
    for (double v : mix) peak = std::max(peak, std::abs(v));
    const double scale = peak > 0 ? PEAK * 32767.0 / peak : 0;
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(mix[i] * scale));
    return samples;
}

std::vector<unsigned char> pcm_wav(const std::vector<std::int16_t>& samples, int sample_rate,
                                   int channels) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    const auto block_align = static_cast<std::uint32_t>(channels * 2);
    std::vector<unsigned char> out;
    out.reserve(44 + data_size);
    put_tag(out, "RIFF");
    put_le(out, 36 + data_size, 4);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, static_cast<std::uint32_t>(channels), 2);
    put_le(out, static_cast<std::uint32_t>(sample_rate), 4);
    put_le(out, static_cast<std::uint32_t>(sample_rate) * block_align, 4);
    put_le(out, block_align, 2);
    put_le(out, 16, 2);  // bits per sample
    put_tag(out, "data");
    put_le(out, data_size, 4);
    for (std::int16_t s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

}  // namespace download
