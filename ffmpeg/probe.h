#pragma once

// What an existing audio file says of itself, read by the ffmpeg program
// alone (no ffprobe need lie beside a fetched ffmpeg).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ffmpeg {

// What an existing audio file says of itself: its comment tag (where the
// program writes the episode's address) and its length. Empty/nullopt when
// ffmpeg cannot read it.
struct Probe { std::string comment; std::optional<double> duration_seconds; };
// Also empty for a file without an audio stream, and when ffmpeg cannot be started.
Probe probe(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);

// The value of `key` (letter case aside) in the global section of ffmpeg's
// metadata file format (";FFMETADATA1", key=value, backslash escapes).
std::optional<std::string> ffmetadata_value(std::string_view text, std::string_view key);

// The length from ffmpeg's description of its input ("  Duration: 00:01:02.50, …").
std::optional<double> duration_of(std::string_view error_output);

// How long the audio is that the file really holds, read through to its
// last packet: a file cut short can still claim the whole length in its
// header (an mp3's Xing frame, an mp4's index). nullopt when ffmpeg cannot
// read it or finds no audio.
std::optional<double> measured_duration(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);

// The time of ffmpeg's last report ("size=N/A time=00:06:37.12 bitrate=…").
std::optional<double> last_report_time(std::string_view error_output);

}  // namespace ffmpeg
