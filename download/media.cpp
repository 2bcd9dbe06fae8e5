#include "download/media.h"

#include "ffmpeg/convert.h"
#include "platform/file_errors.h"
#include "platform/files.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "text/ascii.h"
#include "text/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace download {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using text::path_to_utf8;
using platform::File;
using platform::FileMode;
using platform::open_file;
using platform::remove_quietly;
namespace https = platform::https;

// Resumes of a cut transfer before the episode fails.
constexpr int kResumes = 3;
constexpr auto kReportInterval = std::chrono::milliseconds(250);
constexpr auto kSpeedWindow = std::chrono::seconds(2);

// ---------------------------------------------------------------- part files

// The part of a download and what its server said about it, under names
// derived from the final file's name, so that the next job for the same file
// finds them. They are short and plain, so they fit wherever the final name fits.
struct PartNames {
    fs::path part;  // the bytes so far
    fs::path info;  // address and validators (PartInfo)
    fs::path out;   // the conversion's output before it gets the final name

    explicit PartNames(const fs::path& output) {
        const std::string digest = platform::to_hex(platform::sha256(path_to_utf8(output.filename())));
        const std::string stem = ".sendefang-" + digest.substr(0, 16);
        const fs::path folder = output.parent_path();
        part = folder / (stem + ".part");
        info = folder / (stem + ".info");
        out = folder / (stem + ".out");
    }
};

// Whether the bytes of a part can be continued: the same address and
// resource, as far as the server lets one tell.
struct PartInfo {
    std::string url;
    std::uint64_t length = 0;  // of the whole resource
    std::string etag;
    std::string last_modified;

    static std::optional<PartInfo> of(const std::string& url, const https::ReplyStart& reply) {
        const auto length = reply.status == 206 ? reply.full_length : reply.content_length;
        if (!length || *length == 0 || (reply.status == 206 && reply.range_start != 0)) return std::nullopt;
        return PartInfo{url, *length, reply.etag, reply.last_modified};
    }

    // A continuation agrees with what the part holds: nothing the reply
    // announces contradicts it.
    bool agrees(const https::ReplyStart& reply) const {
        if (reply.full_length && *reply.full_length != length) return false;
        if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return false;
        if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified)
            return false;
        return true;
    }

    // Asks the server to send the rest only while the resource is unchanged
    // (If-Range takes a strong entity tag or a date).
    std::vector<std::pair<std::string, std::string>> range_headers() const {
        if (!etag.empty() && !etag.starts_with("W/")) return {{"If-Range", etag}};
        if (!last_modified.empty()) return {{"If-Range", last_modified}};
        return {};
    }

    // One "key value" line each; a value with a line break cannot be kept.
    bool save(const fs::path& path) const {
        for (const std::string* value : {&url, &etag, &last_modified})
            if (value->find_first_of("\r\n") != std::string::npos) return false;
        const std::string text = "sendefang-part 1\nurl " + url + "\nlength " + std::to_string(length) + "\netag " +
                                 etag + "\nlast-modified " + last_modified + "\n";
        remove_quietly(path);  // Windows refuses to recreate a hidden file
        File f = open_file(path, FileMode::write);
        if (!f) return false;
        platform::hide_file(path);
        return std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    }

    static std::optional<PartInfo> load(const fs::path& path) {
        File f = open_file(path, FileMode::read);
        if (!f) return std::nullopt;
        std::string text(16384, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), f.get()));
        std::vector<std::string_view> lines;
        for (std::string_view rest = text; !rest.empty();) {
            const size_t end = rest.find('\n');
            if (end == std::string_view::npos) return std::nullopt;  // cut short
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        if (lines.size() != 5 || lines[0] != "sendefang-part 1") return std::nullopt;
        auto value = [&](size_t i, std::string_view key) -> std::optional<std::string> {
            if (!lines[i].starts_with(key) || lines[i].size() < key.size() + 1 || lines[i][key.size()] != ' ')
                return std::nullopt;
            return std::string(lines[i].substr(key.size() + 1));
        };
        const auto url = value(1, "url"), length = value(2, "length"), etag = value(3, "etag"),
                   modified = value(4, "last-modified");
        if (!url || !length || !etag || !modified || length->empty() || length->size() > 18 ||
            length->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return PartInfo{*url, std::stoull(*length), *etag, *modified};
    }
};

// Left behind by a job that was cut off: converted files that never got their
// name, and parts that cannot be continued (nothing says what they hold).
void remove_leftovers(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (!name.starts_with(".sendefang-")) continue;
        fs::path info = it->path();
        info.replace_extension(".info");
        std::error_code exists_ec;
        if (name.ends_with(".out") || (name.ends_with(".part") && !fs::exists(info, exists_ec)))
            remove_quietly(it->path());
    }
}

// ---------------------------------------------------------------- progress

// Turns byte counts into downloading reports, a few per second, with the
// speed over the last seconds.
class Reporter {
public:
    // The speed counts from here, so the first report has one too.
    explicit Reporter(const ProgressCallback& callback) : callback_(callback) { restart(0); }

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

        callback_(Progress{Stage::downloading, received, total, speed});
    }

    // A transfer that starts (again) at this byte.
    void restart(std::uint64_t from) {
        samples_.clear();
        samples_.emplace_back(Clock::now(), from);
    }

    void finished(std::uint64_t received, std::optional<std::uint64_t> total) {
        if (callback_) callback_(Progress{Stage::finished, received, total, 0});
    }

private:
    const ProgressCallback& callback_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    Clock::time_point last_report_{};
    bool reported_ = false;
    bool reported_complete_ = false;
};

// ---------------------------------------------------------------- checks

void check_request(const Request& request) {
    const std::string url = text::ascii_lower(request.url.substr(0, 8));
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw Error("Nur http- und https-Adressen werden geladen: " + request.url);
    ffmpeg::codec_for(request.format, "1");
    const std::string& kbps = request.bitrate_kbps;
    const bool digits = !kbps.empty() && kbps.size() <= 3 && std::all_of(kbps.begin(), kbps.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(kbps) < 8 || std::stoi(kbps) > 640) throw Error("Ungültige Bitrate: " + kbps);
    if (request.output.filename().empty()) throw Error("Kein Dateiname angegeben");
}

// The program resolved at start. A bare or relative name would be looked up
// in the current folder, where anyone may have put a file named ffmpeg.
const fs::path& checked_ffmpeg(const Request& request) {
    if (request.ffmpeg.empty())
        throw Error("FFmpeg ist nicht eingerichtet: ohne FFmpeg lässt sich nichts umwandeln");
    std::error_code ec;
    if (!request.ffmpeg.is_absolute() || !fs::is_regular_file(request.ffmpeg, ec))
        throw Error("ffmpeg wurde nicht gefunden: " + path_to_utf8(request.ffmpeg));
    return request.ffmpeg;
}

// Why a part could not be written, with the part removed: on a full disk
// its room is better left to the next episode.
[[noreturn]] void write_failed(const fs::path& part, const fs::path& info, int error) {
    remove_quietly(part);
    remove_quietly(info);
    throw Error("Kann die Zwischendatei nicht schreiben: " + platform::errno_text(error));
}

Outcome run(const Request& request) {
    check_request(request);
    const fs::path output = fs::absolute(request.output);
    const PartNames names(output);
    std::error_code ec;
    const fs::file_status existing = fs::status(output, ec);
    if (fs::is_regular_file(existing)) {
        remove_quietly(names.part);
        remove_quietly(names.info);
        return Outcome::already_present;
    }
    if (fs::exists(existing)) throw Error("„" + path_to_utf8(output) + "“ gibt es schon, aber es ist keine Datei");
    const fs::path& program = checked_ffmpeg(request);
    const ffmpeg::Target target{request.format, request.bitrate_kbps, request.tags};
    remove_leftovers(output.parent_path());

    // What an earlier job left of this file, if it can be continued.
    std::optional<PartInfo> info = PartInfo::load(names.info);
    std::uint64_t have = 0;
    if (info && info->url == request.url) {
        const auto size = fs::file_size(names.part, ec);
        if (!ec && size <= info->length) have = size;
        else info.reset();
    } else {
        info.reset();
    }
    if (!info) {
        remove_quietly(names.part);
        remove_quietly(names.info);
    }
    // Kept when the transfer fails, for the next job; removed on every other end.
    bool keep_part = false;
    struct Cleanup {
        const PartNames& names;
        const bool& keep_part;
        ~Cleanup() {
            remove_quietly(names.out);
            if (!keep_part) {
                remove_quietly(names.part);
                remove_quietly(names.info);
            }
        }
    } cleanup{names, keep_part};

    File file = open_file(names.part, have > 0 ? FileMode::append : FileMode::write);
    if (!file)
        throw Error("Kann in „" + path_to_utf8(output.parent_path()) + "“ nicht schreiben: " +
                    platform::errno_text(errno));
    platform::hide_file(names.part);

    Reporter reporter(request.progress);
    reporter.restart(have);
    std::optional<std::uint64_t> total;
    if (info) total = info->length;
    std::string head;  // the first bytes, to tell whether ffmpeg can read them as a stream
    if (have > 0) {
        File part = open_file(names.part, FileMode::read);
        head.resize(4);
        head.resize(part ? std::fread(head.data(), 1, head.size(), part.get()) : 0);
    }
    // Declared after the files, so ffmpeg and the feeder are gone before they are removed.
    std::unique_ptr<ffmpeg::StreamConversion> stream;
    bool stream_possible = true;

    auto start_over = [&] {
        // The bytes so far are of no use; neither is a stream fed with them.
        if (stream) stream->abandon();
        stream_possible = false;
        file.reset();
        remove_quietly(names.info);
        remove_quietly(names.part);  // rather than truncating: Windows refuses to recreate a hidden file
        file = open_file(names.part, FileMode::write);
        if (!file) throw Error("Kann die Zwischendatei nicht neu anlegen: " + platform::errno_text(errno));
        platform::hide_file(names.part);
        have = 0;
        head.clear();
        info.reset();
        total.reset();
        reporter.restart(0);
    };

    int resumes = 0;
    for (;;) {
        https::Request fetch;
        fetch.url = request.url;
        fetch.ca_file = request.ca_file;
        fetch.follow_redirects = true;
        fetch.timeout = request.stall_timeout;
        fetch.start_offset = have;
        if (info) fetch.range_headers = info->range_headers();
        fetch.reply_start = [&](const https::ReplyStart& reply) {
            if (have > 0) {
                if (reply.status == 206 && reply.range_start == have && (!info || info->agrees(reply))) {
                    if (!total && reply.full_length) total = reply.full_length;
                    return true;
                }
                start_over();
                // Not the part asked for, or of another resource: the next attempt asks for the whole.
                if (reply.status == 206) return false;
            }
            // The whole resource from its first byte.
            total = reply.status == 206 ? reply.full_length : reply.content_length;
            info = PartInfo::of(request.url, reply);
            if (info && !info->save(names.info)) info.reset();
            return true;
        };
        fetch.body_sink = [&](std::string_view chunk) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
                write_failed(names.part, names.info, errno);
            have += chunk.size();
            if (head.size() < 4) head.append(chunk.substr(0, 4 - head.size()));
            if (!stream && stream_possible && head.size() >= 4) {
                stream_possible = false;
                if (ffmpeg::streamable(head)) {
                    try {
                        stream = std::make_unique<ffmpeg::StreamConversion>(program, names.part, names.out, target);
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
            if (resumes == kResumes) {
                // The next job for this file goes on from here.
                keep_part = info.has_value() && have > 0;
                throw Error(std::string(e.what()) + " (nach " + std::to_string(kResumes) + " Wiederaufnahmen)");
            }
            ++resumes;
            std::this_thread::sleep_for(std::chrono::milliseconds(250) * resumes);
        }
    }
    file.reset();
    if (!total) total = have;
    reporter.update(have, total);
    reporter.finished(have, total);

    bool done = false;
    if (stream) {
        done = stream->finish();
        stream.reset();
    }
    if (!done) ffmpeg::convert_file(program, names.part, names.out, target);

    fs::rename(names.out, output, ec);
    if (ec) throw Error("Kann „" + path_to_utf8(output) + "“ nicht anlegen: " + platform::file_error_text(ec));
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

}  // namespace download
