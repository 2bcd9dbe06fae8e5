#include "platform/media_downloader.h"

#include "platform/executable_lookup.h"
#include "platform/https_client.h"
#include "platform/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::media {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resumes of a cut transfer before the episode fails.
constexpr int kResumes = 3;
constexpr auto kReportInterval = std::chrono::milliseconds(250);
constexpr auto kSpeedWindow = std::chrono::seconds(2);

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---------------------------------------------------------------- files

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path& path, bool write) {
#ifdef _WIN32
    File f(::_wfopen(path.c_str(), write ? L"wb" : L"rb"));
#else
    File f(std::fopen(path.c_str(), write ? "wbe" : "rbe"));
#endif
    if (f && write) std::setvbuf(f.get(), nullptr, _IONBF, 0);  // what is written is readable at once
    return f;
}

std::string system_text(int error) { return std::generic_category().message(error); }

// A file beside the final one, removed when this goes out of scope.
// The name is short and plain, so it fits wherever the final name fits.
class TempPath {
public:
    TempPath(const fs::path& folder, std::string_view token, std::string_view suffix)
        : path_(folder / (".sendefang-" + std::string(token) + std::string(suffix))) {}
    ~TempPath() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string random_token() {
    std::random_device device;
    std::mt19937_64 generator((std::uint64_t{device()} << 32) ^ device() ^
                              static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    const std::uint64_t value = generator();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// ---------------------------------------------------------------- progress texts

std::string percent_text(double percent) {
    char text[16];
    std::snprintf(text, sizeof text, "%5.1f%%", std::clamp(percent, 0.0, 100.0));
    return text;
}

std::string speed_text(double bytes_per_second) {
    static constexpr const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    int unit = 0;
    while (bytes_per_second >= 1024.0 && unit < 3) {
        bytes_per_second /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", bytes_per_second, units[unit]);
    return text;
}

std::string eta_text(double seconds) {
    const auto total = static_cast<long long>(std::min(seconds, 359999.0) + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
    return text;
}

// Turns byte counts into "downloading" reports, a few per second, with the
// speed over the last seconds.
class Reporter {
public:
    // The speed counts from here, so the first report has one too.
    explicit Reporter(const ProgressCallback& callback) : callback_(callback) { restart(); }

    void update(std::uint64_t received, std::optional<std::uint64_t> total) {
        if (!callback_) return;
        const auto now = Clock::now();
        samples_.emplace_back(now, received);
        while (samples_.size() > 2 && now - samples_[1].first >= kSpeedWindow) samples_.pop_front();
        const bool complete = total && received >= *total;
        if (reported_ && now - last_report_ < kReportInterval && !(complete && !reported_complete_)) return;
        reported_ = true;
        last_report_ = now;
        reported_complete_ = complete;

        double speed = 0;
        const auto& [first_time, first_bytes] = samples_.front();
        const double span = std::chrono::duration<double>(now - first_time).count();
        if (span > 0.001 && received >= first_bytes) speed = static_cast<double>(received - first_bytes) / span;

        Progress p;
        p.status = "downloading";
        p.speed = speed_text(speed);
        if (total && *total > 0) {
            p.percent = percent_text(100.0 * static_cast<double>(received) / static_cast<double>(*total));
            const std::uint64_t left = received >= *total ? 0 : *total - received;
            if (left == 0)
                p.eta = eta_text(0);
            else if (speed > 0)
                p.eta = eta_text(static_cast<double>(left) / speed);
        }
        callback_(p);
    }

    // A transfer that starts again from the first byte.
    void restart() {
        samples_.clear();
        samples_.emplace_back(Clock::now(), 0);
    }

    void finished() {
        if (callback_) callback_(Progress{"finished", "", "", ""});
    }

private:
    const ProgressCallback& callback_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    Clock::time_point last_report_{};
    bool reported_ = false;
    bool reported_complete_ = false;
};

// ---------------------------------------------------------------- ffmpeg

struct Codec {
    std::vector<std::string> args;
    std::string muxer;
};

Codec codec_for(const std::string& format, const std::string& kbps) {
    const std::string rate = kbps + "k";
    if (format == "mp3")
        // ID3v2.3: the tag version Windows Explorer and most players read.
        return {{"-c:a", "libmp3lame", "-b:a", rate, "-id3v2_version", "3"}, "mp3"};
    if (format == "m4a") return {{"-c:a", "aac", "-b:a", rate, "-movflags", "+faststart"}, "ipod"};
    if (format == "ogg") return {{"-c:a", "libvorbis", "-b:a", rate, "-minrate", rate, "-maxrate", rate}, "ogg"};
    throw Error("Unbekanntes Format: " + format);
}

// The safe form: ffmpeg may only open files and pipes, and every path carries
// the file: prefix, so no part of a name is read as a protocol or an option.
std::vector<std::string> ffmpeg_args(const fs::path& ffmpeg, const std::string& input, const fs::path& output,
                                     const Request& request) {
    const Codec codec = codec_for(request.format, request.bitrate_kbps);
    std::vector<std::string> args = {utf8(ffmpeg), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-protocol_whitelist", "file,pipe", "-i", input, "-map", "0:a:0", "-vn"};
    args.insert(args.end(), codec.args.begin(), codec.args.end());
    const std::pair<const char*, const std::string*> tags[] = {{"title", &request.tags.title},
                                                               {"album", &request.tags.album},
                                                               {"artist", &request.tags.artist},
                                                               {"date", &request.tags.date}};
    for (const auto& [key, value] : tags)
        if (!value->empty()) args.insert(args.end(), {"-metadata", std::string(key) + "=" + *value});
    args.insert(args.end(), {"-f", codec.muxer, "file:" + utf8(output)});
    return args;
}

std::string ffmpeg_failure(const subprocess::Process& process, int code) {
    const std::string line = process.last_error_line();
    if (!line.empty()) return "ffmpeg: " + line;
    return "ffmpeg endete mit Code " + std::to_string(code);
}

// Whether ffmpeg can read the source as a stream from its first byte: MPEG
// audio (mp3, with or without an ID3 tag), AAC in ADTS, and Ogg. An MP4 file
// may keep its index at the end and needs the whole file.
bool streamable(std::string_view head) {
    if (head.substr(0, 3) == "ID3" || head.substr(0, 4) == "OggS") return true;
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

// Converts while the download goes on: a thread reads the growing temporary
// file and feeds it to ffmpeg's standard input. The file stays the source
// of truth, so a resumed transfer goes on feeding, and a failed attempt
// leaves the whole file for a conversion from it.
class StreamConversion {
public:
    // Starts ffmpeg on the calling thread (the child lives as long as that thread).
    StreamConversion(const fs::path& ffmpeg, const fs::path& source, const fs::path& output, const Request& request)
        : process_(ffmpeg, ffmpeg_args(ffmpeg, "pipe:0", output, request), {.stdin_pipe = true}),
          source_(open_file(source, false)) {
        if (!source_) throw Error("Kann die Zwischendatei nicht lesen: " + system_text(errno));
        feeder_ = std::thread([this] { feed(); });
    }
    ~StreamConversion() { abandon(); }
    StreamConversion(const StreamConversion&) = delete;
    StreamConversion& operator=(const StreamConversion&) = delete;

    // So many bytes of the source are in the file now.
    void available(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            available_ = bytes;
        }
        wake_.notify_one();
    }

    // Stops the attempt; its output is worthless.
    void abandon() {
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

    // The source is complete: feeds the rest and waits for ffmpeg. True when
    // it converted the stream. A flaw in the audio (ffmpeg's decoder reports
    // it and goes on) would show in a conversion from the file alike; a
    // stream it could not read at all it reports under the input's name.
    bool finish() {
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

private:
    void feed() {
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

    subprocess::Process process_;
    File source_;
    std::thread feeder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t available_ = 0;
    bool complete_ = false;
    bool abandoned_ = false;
    bool failed_ = false;
};

void convert_file(const fs::path& ffmpeg, const fs::path& source, const fs::path& output, const Request& request) {
    subprocess::Process process(ffmpeg, ffmpeg_args(ffmpeg, "file:" + utf8(source), output, request));
    const int code = process.wait();
    if (code != 0) throw Error(ffmpeg_failure(process, code));
}

// ---------------------------------------------------------------- checks

void check_request(const Request& request) {
    const std::string url = lower_ascii(request.url.substr(0, 8));
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw Error("Nur http- und https-Adressen werden geladen: " + request.url);
    codec_for(request.format, "1");
    const std::string& kbps = request.bitrate_kbps;
    const bool digits = !kbps.empty() && kbps.size() <= 3 && std::all_of(kbps.begin(), kbps.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(kbps) < 8 || std::stoi(kbps) > 640) throw Error("Ungültige Bitrate: " + kbps);
    if (request.output.filename().empty()) throw Error("Kein Dateiname angegeben");
}

fs::path find_ffmpeg(const Request& request) {
    if (!request.ffmpeg.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(request.ffmpeg, ec)) throw Error("ffmpeg wurde nicht gefunden: " + utf8(request.ffmpeg));
        return request.ffmpeg;
    }
    if (auto found = platform::find_executable("ffmpeg")) return *found;
    throw Error("ffmpeg wurde nicht gefunden");
}

Outcome run(const Request& request) {
    check_request(request);
    const fs::path output = fs::absolute(request.output);
    std::error_code ec;
    const fs::file_status existing = fs::status(output, ec);
    if (fs::is_regular_file(existing)) return Outcome::already_present;
    if (fs::exists(existing)) throw Error("„" + utf8(output) + "“ gibt es schon, aber es ist keine Datei");
    const fs::path ffmpeg = find_ffmpeg(request);

    const fs::path folder = output.parent_path();
    const std::string token = random_token();
    // Declared before the stream, so they are removed after ffmpeg and the feeder are gone.
    TempPath fetched(folder, token, ".part");
    TempPath converted(folder, token, ".out");

    File file = open_file(fetched.path(), true);
    if (!file) throw Error("Kann in „" + utf8(folder) + "“ nicht schreiben: " + system_text(errno));

    Reporter reporter(request.progress);
    std::optional<std::uint64_t> total;
    std::uint64_t have = 0;
    std::string head;  // the first bytes, to tell whether ffmpeg can read them as a stream
    std::unique_ptr<StreamConversion> stream;
    bool stream_possible = true;

    auto start_over = [&] {
        // The bytes so far are of no use; neither is a stream fed with them.
        if (stream) stream->abandon();
        stream_possible = false;
        file.reset();
        file = open_file(fetched.path(), true);
        if (!file) throw Error("Kann die Zwischendatei nicht neu anlegen: " + system_text(errno));
        have = 0;
        head.clear();
        reporter.restart();
    };

    int resumes = 0;
    for (;;) {
        https::Request fetch;
        fetch.url = request.url;
        fetch.ca_file = request.ca_file;
        fetch.follow_redirects = true;
        fetch.timeout = request.stall_timeout;
        fetch.start_offset = have;
        fetch.reply_start = [&](const https::ReplyStart& reply) {
            if (have > 0) {
                if (reply.status == 206 && reply.range_start == have) {
                    if (reply.full_length) total = reply.full_length;
                    return true;
                }
                if (reply.status == 206) {
                    // Not the part asked for: the next attempt asks for the whole.
                    start_over();
                    return false;
                }
                start_over();  // 200: the whole resource again
            }
            total = reply.status == 206 ? reply.full_length : reply.content_length;
            return true;
        };
        fetch.body_sink = [&](std::string_view chunk) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
                throw Error("Kann die Zwischendatei nicht schreiben: " + system_text(errno));
            have += chunk.size();
            if (head.size() < 4) head.append(chunk.substr(0, 4 - head.size()));
            if (!stream && stream_possible && head.size() >= 4) {
                stream_possible = false;
                if (streamable(head)) {
                    try {
                        stream = std::make_unique<StreamConversion>(ffmpeg, fetched.path(), converted.path(), request);
                    } catch (const std::exception&) {
                        // The conversion from the complete file reports what went wrong.
                    }
                }
            }
            if (stream) stream->available(have);
            reporter.update(have, total);
            return true;
        };
        try {
            https::perform(fetch);
            // A 206 reply that ended before the size its Content-Range announced.
            if (total && have < *total) throw https::Error("Übertragung unvollständig");
            break;
        } catch (const https::HttpStatusError& e) {
            // Asked for the rest of a resource that was already complete.
            if (e.status() == 416 && total && have == *total) break;
            throw Error(e.what());
        } catch (const https::Error& e) {
            if (resumes == kResumes)
                throw Error(std::string(e.what()) + " (nach " + std::to_string(kResumes) + " Wiederaufnahmen)");
            ++resumes;
            std::this_thread::sleep_for(std::chrono::milliseconds(250) * resumes);
        }
    }
    file.reset();
    reporter.update(have, total ? total : std::optional<std::uint64_t>(have));
    reporter.finished();

    bool done = false;
    if (stream) {
        done = stream->finish();
        stream.reset();
    }
    if (!done) convert_file(ffmpeg, fetched.path(), converted.path(), request);

    fs::rename(converted.path(), output, ec);
    if (ec) throw Error("Kann „" + utf8(output) + "“ nicht anlegen: " + ec.message());
    return Outcome::converted;
}

}  // namespace

Outcome download(const Request& request) {
    try {
        return run(request);
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // A child that did not start, a file system failure.
        throw Error(e.what());
    }
}

}  // namespace platform::media
