#include "ffmpeg/convert.h"

#include "messages/file_text.h"
#include "messages/process_text.h"
#include "platform/file_errors.h"
#include "text/path.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace ffmpeg {

namespace fs = std::filesystem;
using text::path_to_utf8;

Codec codec_for(const std::string& format, const std::string& kbps) {
    const std::string rate = kbps + "k";
    if (format == "mp3")
        // ID3v2.3: the tag version Windows Explorer and most players read.
        return {{"-c:a", "libmp3lame", "-b:a", rate, "-id3v2_version", "3"}, "mp3"};
    if (format == "m4a") return {{"-c:a", "aac", "-b:a", rate, "-movflags", "+faststart"}, "ipod"};
    if (format == "ogg")
        // libvorbis takes every offered bitrate only for two channels at 44.1
        // or 48 kHz (a mono source stops at 192k, one at 22.05 kHz at 160k or
        // below): the filter keeps such a rate and resamples any other to the
        // nearer of them, without looking at the source first.
        return {{"-af", "aformat=sample_rates=44100|48000:channel_layouts=stereo", "-c:a", "libvorbis", "-b:a",
                 rate, "-minrate", rate, "-maxrate", rate},
                "ogg"};
    throw ConversionError("Unbekanntes Format: " + format);
}

std::vector<std::string> ffmpeg_args(const fs::path& ffmpeg, const std::string& input, const fs::path& output,
                                     const Target& target) {
    const Codec codec = codec_for(target.format, target.bitrate_kbps);
    std::vector<std::string> args = {path_to_utf8(ffmpeg), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-protocol_whitelist", "file,pipe", "-i", input, "-map", "0:a:0", "-vn"};
    args.insert(args.end(), codec.args.begin(), codec.args.end());
    const std::pair<const char*, const std::string*> tags[] = {{"title", &target.tags.title},
                                                               {"album", &target.tags.album},
                                                               {"artist", &target.tags.artist},
                                                               {"date", &target.tags.date},
                                                               {"comment", &target.tags.url}};
    for (const auto& [key, value] : tags)
        if (!value->empty()) args.insert(args.end(), {"-metadata", std::string(key) + "=" + *value});
    args.insert(args.end(), {"-f", codec.muxer, "file:" + path_to_utf8(output)});
    return args;
}

namespace {

// ffmpeg's lines, without their line ends and trailing blanks.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

bool contains(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// "<input>: <reason>": ffmpeg gave up on the input as a whole. The same words
// after anything else ("Error while decoding stream #0:0: …") are a damaged
// frame that it skipped.
bool input_unreadable(std::string_view line, std::string_view input) {
    // What the demuxer says of bytes it cannot take apart.
    static constexpr std::string_view reasons[] = {"Invalid data found when processing input", "Invalid argument"};
    for (const std::string_view reason : reasons) {
        if (!line.ends_with(reason)) continue;
        const std::string_view name = line.substr(0, line.size() - reason.size());
        if (!name.ends_with(": ")) continue;
        const std::string_view given = name.substr(0, name.size() - 2);
        if (input.empty() ? given.starts_with("file:") || given.starts_with("pipe:") : given == input) return true;
    }
    return false;
}

}  // namespace

Failure explain_failure(std::string_view error_output, int code, std::string_view input) {
    // The line that names the fault need not be the last (ffmpeg adds hints).
    const std::vector<std::string_view> lines = lines_of(error_output);
    auto told = [](std::string_view sentence, std::string_view line, Fault fault) {
        return Failure{"ffmpeg: " + std::string(sentence) + " (" + std::string(line) + ")", fault};
    };
    for (const std::string_view line : lines)
        if (input_unreadable(line, input))
            return told("Die geladene Datei ist keine lesbare Audiodatei", line, Fault::input);
    for (const std::string_view line : lines)
        if (contains(line, "matches no streams") || contains(line, "does not contain any stream"))
            return told("Die geladene Datei enthält keinen Ton", line, Fault::input);
    for (const std::string_view line : lines)
        if (contains(line, "Unknown encoder") || contains(line, "Encoder not found"))
            return told("Diesem FFmpeg fehlt der Encoder für das gewählte Format", line, Fault::settings);
    // ffmpeg 4 to 7 when the encoder refuses the bitrate, rate or channels it is given.
    for (const std::string_view line : lines)
        if (contains(line, "Error while opening encoder"))
            return told("Der Encoder nimmt die gewählte Bitrate für diese Aufnahme nicht an", line,
                        Fault::settings);
    // A fault of the system (a full disk, no permission): its last line names the file.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const platform::FileFault fault = platform::error_line_fault(*line);
        if (fault != platform::FileFault::other)
            return {"ffmpeg: " + messages::explain_error_line(*line),
                    fault == platform::FileFault::no_space ? Fault::no_space : Fault::system};
    }
    const std::string line = platform::subprocess::last_nonblank_line(error_output);
    // A file or folder gone, a failing drive: the next attempt may find them.
    for (const int error : {ENOENT, EIO})
        if (!line.empty() && std::string_view(line).ends_with(std::generic_category().message(error)))
            return {"ffmpeg: " + line, Fault::system};
    if (!line.empty()) return {"ffmpeg: " + line};
    return {"ffmpeg endete mit Code " + std::to_string(code)};
}

bool succeeded(std::string_view error_output, int code) {
    if (code != 0) return false;
    // ffmpeg's words when the muxer could not write (ffmpeg 4 to 6).
    static constexpr std::string_view write_failures[] = {"av_interleaved_write_frame()", "Error writing trailer",
                                                          "Error closing file", "Error muxing a packet",
                                                          "Error submitting a packet to the muxer"};
    for (const std::string_view line : lines_of(error_output))
        for (const std::string_view failure : write_failures)
            if (contains(line, failure)) return false;
    return true;
}

bool streamable(std::string_view head) {
    if (head.substr(0, 3) == "ID3" || head.substr(0, 4) == "OggS") return true;
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

StreamConversion::StreamConversion(const fs::path& ffmpeg, const fs::path& source, const fs::path& output,
                                   const Target& target) try
    : process_(ffmpeg, ffmpeg_args(ffmpeg, "pipe:0", output, target), {.stdin_pipe = true}),
      source_(platform::open_file(source, platform::FileMode::read)) {
    if (!source_)
        throw ConversionError("Kann die Zwischendatei nicht lesen: " + messages::errno_text(errno), Fault::system);
    feeder_ = std::thread([this] { feed(); });
} catch (const platform::subprocess::Error& e) {
    throw std::runtime_error(messages::process_text(e));
}

void StreamConversion::available(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        available_ = bytes;
    }
    wake_.notify_one();
}

void StreamConversion::abandon() {
    {
        std::lock_guard lock(mutex_);
        if (abandoned_ && !feeder_.joinable()) return;
        abandoned_ = true;
    }
    wake_.notify_one();
    process_.kill();
    if (feeder_.joinable()) feeder_.join();
    source_.reset();
    process_.wait();
}

// A flaw in the audio (ffmpeg's decoder reports it and goes on) would show in
// a conversion from the file alike; a stream it could not read at all it
// reports under the input's name.
bool StreamConversion::finish() {
    {
        std::lock_guard lock(mutex_);
        complete_ = true;
    }
    wake_.notify_one();
    if (feeder_.joinable()) feeder_.join();
    source_.reset();
    const int code = process_.wait();
    std::lock_guard lock(mutex_);
    return !abandoned_ && !failed_ && succeeded(process_.error_output(), code) &&
           process_.error_output().find("pipe:0:") == std::string::npos;
}

void StreamConversion::feed() {
    std::vector<char> buffer(256 * 1024);
    std::uint64_t fed = 0;
    for (;;) {
        std::uint64_t limit = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return abandoned_ || available_ > fed || complete_; });
            if (abandoned_) return;
            if (available_ <= fed) break;  // complete, all fed
            limit = available_;
        }
        while (fed < limit) {
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), limit - fed));
            std::clearerr(source_.get());
            const size_t got = std::fread(buffer.data(), 1, want, source_.get());
            bool ok = got > 0 && process_.write_stdin(std::string_view(buffer.data(), got));
            if (ok) {
                std::lock_guard lock(mutex_);
                ok = !abandoned_;
            }
            if (!ok) {
                std::lock_guard lock(mutex_);
                failed_ = true;
                return;
            }
            fed += got;
        }
    }
    process_.close_stdin();
}

void convert_file(const fs::path& ffmpeg, const fs::path& source, const fs::path& output, const Target& target) {
    const std::string input = "file:" + path_to_utf8(source);
    try {
        platform::subprocess::Process process(ffmpeg, ffmpeg_args(ffmpeg, input, output, target));
        const int code = process.wait();
        if (!succeeded(process.error_output(), code)) {
            const Failure failure = explain_failure(process.error_output(), code, input);
            throw ConversionError(failure.text, failure.fault);
        }
    } catch (const platform::subprocess::Error& e) {
        throw std::runtime_error(messages::process_text(e));
    }
}

}  // namespace ffmpeg
