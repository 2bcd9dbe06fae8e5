#include "ffmpeg/convert.h"

#include "platform/file_errors.h"
#include "text/path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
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
    if (format == "ogg") return {{"-c:a", "libvorbis", "-b:a", rate, "-minrate", rate, "-maxrate", rate}, "ogg"};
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

Failure explain_failure(std::string_view error_output, int code) {
    // The line that names the fault need not be the last (ffmpeg adds hints).
    struct Known {
        std::string_view marker, sentence;
        bool input_fault;
    };
    static constexpr Known known[] = {
        {"Invalid data found when processing input", "Die geladene Datei ist keine lesbare Audiodatei", true},
        {"matches no streams", "Die geladene Datei enthält keinen Ton", true},
        {"Unknown encoder", "Diesem FFmpeg fehlt der Encoder für das gewählte Format", false},
        {"Encoder not found", "Diesem FFmpeg fehlt der Encoder für das gewählte Format", false},
    };
    for (const Known& k : known) {
        for (std::string_view rest = error_output; !rest.empty();) {
            const size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
            if (line.find(k.marker) != std::string_view::npos)
                return {"ffmpeg: " + std::string(k.sentence) + " (" + std::string(line) + ")", k.input_fault};
        }
    }
    const std::string line = platform::subprocess::last_nonblank_line(error_output);
    if (!line.empty()) return {"ffmpeg: " + platform::explain_error_line(line)};
    return {"ffmpeg endete mit Code " + std::to_string(code)};
}

bool streamable(std::string_view head) {
    if (head.substr(0, 3) == "ID3" || head.substr(0, 4) == "OggS") return true;
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

StreamConversion::StreamConversion(const fs::path& ffmpeg, const fs::path& source, const fs::path& output,
                                   const Target& target)
    : process_(ffmpeg, ffmpeg_args(ffmpeg, "pipe:0", output, target), {.stdin_pipe = true}),
      source_(platform::open_file(source, platform::FileMode::read)) {
    if (!source_) throw ConversionError("Kann die Zwischendatei nicht lesen: " + platform::errno_text(errno));
    feeder_ = std::thread([this] { feed(); });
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
    return !abandoned_ && !failed_ && code == 0 && process_.error_output().find("pipe:0:") == std::string::npos;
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
    platform::subprocess::Process process(ffmpeg, ffmpeg_args(ffmpeg, "file:" + path_to_utf8(source), output, target));
    const int code = process.wait();
    if (code != 0) {
        const Failure failure = explain_failure(process.error_output(), code);
        throw ConversionError(failure.text, failure.input_fault);
    }
}

}  // namespace ffmpeg

namespace ffmpeg {

Probe probe(const fs::path& ffmpeg, const fs::path& file) {
    Probe result;
    try {
        // Without an output ffmpeg describes its input on the error stream and ends.
        platform::subprocess::Process process(
            ffmpeg, {path_to_utf8(ffmpeg), "-nostdin", "-hide_banner", "-loglevel", "info", "-protocol_whitelist",
                     "file,pipe", "-i", "file:" + path_to_utf8(file)});
        process.wait();
        std::string_view rest = process.error_output();
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
            size_t at = line.find_first_not_of(' ');
            if (at == std::string_view::npos) continue;
            line.remove_prefix(at);
            if (line.starts_with("Duration: ")) {
                int h = 0, m = 0;
                double s = 0;
                if (std::sscanf(std::string(line.substr(10)).c_str(), "%d:%d:%lf", &h, &m, &s) == 3)
                    result.duration_seconds = h * 3600.0 + m * 60.0 + s;
                continue;
            }
            const size_t colon = line.find(" : ");
            if (colon == std::string_view::npos || !result.comment.empty()) continue;
            std::string_view key = line.substr(0, colon);
            while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
            std::string lower(key);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "comment") result.comment = std::string(line.substr(colon + 3));
        }
    } catch (const std::exception&) {
        // Nothing to tell by.
    }
    return result;
}

}  // namespace ffmpeg
