#pragma once

// What a failed episode leaves for the next job, as the end of its message.

#include <cstdint>
#include <string>

namespace download {

struct Kept {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;  // 0: unknown
    bool converted = false;   // `.out` only lacks its name
    // The complete part's conversion failed in a way the same format and
    // bitrate would fail again: nothing is promised for the next download.
    bool repeats = false;
};
// "Was bisher ankam (90 %), bleibt erhalten; …", or empty when nothing is kept.
std::string kept_note(const Kept& kept);
// The failure's text with the note behind it.
std::string with_kept_note(std::string what, const Kept& kept);

}  // namespace download
