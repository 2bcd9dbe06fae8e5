#include "download/media.h"

#include "download/retry.h"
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
#include <set>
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

constexpr auto kReportInterval = std::chrono::milliseconds(250);
constexpr auto kSpeedWindow = std::chrono::seconds(2);

// ---------------------------------------------------------------- part files

constexpr std::string_view kPrefix = ".sendefang-";
// A part nobody continued for so long is given up.
constexpr auto kPartLifetime = std::chrono::hours(24 * 30);

// The part of a download and what its server said about it, under names
// derived from the final file's name, so that the next job for the same file
// finds them. They are short and plain, so they fit wherever the final name fits.
struct PartNames {
    fs::path part;  // the bytes so far
    fs::path info;  // address and validators (PartInfo)
    fs::path out;   // the conversion's output before it gets the final name

    PartNames(const fs::path& folder, const std::string& stem)
        : part(folder / (stem + ".part")), info(folder / (stem + ".info")), out(folder / (stem + ".out")) {}

    static PartNames of(const fs::path& output) {
        const std::string digest = platform::to_hex(platform::sha256(path_to_utf8(output.filename())));
        return PartNames(output.parent_path(), std::string(kPrefix) + digest.substr(0, 16));
    }
};

// Whether the bytes of a part can be continued: the same address and
// resource, as far as the server lets one tell.
struct PartInfo {
    std::string url;
    std::uint64_t length = 0;  // of the whole resource
    std::string etag;
    std::string last_modified;
    std::string file;       // the final file's name, so a left-over part can be told from a wanted one
    std::string converted;  // the target (target_key) that `.out` holds complete; empty: none

    static std::optional<PartInfo> of(const std::string& url, const https::ReplyStart& reply) {
        const auto length = reply.status == 206 ? reply.full_length : reply.content_length;
        if (!length || *length == 0 || (reply.status == 206 && reply.range_start != 0)) return std::nullopt;
        return PartInfo{url, *length, reply.etag, reply.last_modified, {}, {}};
    }

    bool strong_etag() const { return !etag.empty() && !etag.starts_with("W/"); }

    // A continuation agrees with what the part holds: nothing the reply
    // announces contradicts it, and a strong entity tag is confirmed.
    bool agrees(const https::ReplyStart& reply) const {
        if (reply.full_length && *reply.full_length != length) return false;
        if (strong_etag() && reply.etag.empty()) return false;
        if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return false;
        if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified)
            return false;
        return true;
    }

    // Asks the server to send the rest only while the resource is unchanged
    // (If-Range takes a strong entity tag or a date).
    std::vector<std::pair<std::string, std::string>> range_headers() const {
        if (strong_etag()) return {{"If-Range", etag}};
        if (!last_modified.empty()) return {{"If-Range", last_modified}};
        return {};
    }

    // One "key value" line each; a value with a line break cannot be kept
    // (the file name then stays out: only the clean-up misses it).
    bool save(const fs::path& path) const {
        auto clean = [](const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; };
        if (!clean(url) || !clean(etag) || !clean(last_modified) || !clean(converted)) return false;
        std::string text = "sendefang-part 1\nurl " + url + "\nlength " + std::to_string(length) + "\netag " + etag +
                           "\nlast-modified " + last_modified + "\n";
        if (!file.empty() && clean(file)) text += "file " + file + "\n";
        if (!converted.empty()) text += "converted " + converted + "\n";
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
        if (lines.size() < 5 || lines[0] != "sendefang-part 1") return std::nullopt;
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
        PartInfo info{*url, std::stoull(*length), *etag, *modified, {}, {}};
        for (size_t i = 5; i < lines.size(); ++i) {
            if (const auto name = value(i, "file")) info.file = *name;
            else if (const auto key = value(i, "converted")) info.converted = *key;
            else return std::nullopt;
        }
        return info;
    }
};

// What a conversion makes, as a short text: a finished `.out` of another
// bitrate or other tags is not the file asked for.
std::string target_key(const ffmpeg::Target& target) {
    const std::string all = target.format + '\n' + target.bitrate_kbps + '\n' + target.tags.title + '\n' +
                            target.tags.album + '\n' + target.tags.artist + '\n' + target.tags.date;
    return platform::to_hex(platform::sha256(all)).substr(0, 16);
}

// ".sendefang-" and 16 lower-case hexadecimal digits: the stem of our own names.
std::optional<std::string> own_stem(const std::string& name, std::string& extension) {
    const size_t stem_size = kPrefix.size() + 16;
    if (name.size() <= stem_size + 1 || !name.starts_with(kPrefix) || name[stem_size] != '.') return std::nullopt;
    const std::string_view digits = std::string_view(name).substr(kPrefix.size(), 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    extension = name.substr(stem_size + 1);
    if (extension != "part" && extension != "info" && extension != "out") return std::nullopt;
    return name.substr(0, stem_size);
}

bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0 && fs::is_regular_file(path, ec);
}

// Left behind by jobs: converted files that never got their name, parts
// that cannot be continued (nothing says what they hold), and parts no job
// will take up again (their file is there, or nobody touched them for 30
// days). Only names of our own pattern are looked at.
void remove_leftovers(const fs::path& folder) {
    std::set<std::string> stems;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string extension;
        if (const auto stem = own_stem(path_to_utf8(it->path().filename()), extension)) stems.insert(*stem);
    }
    const auto now = fs::file_time_type::clock::now();
    for (const std::string& stem : stems) {
        const PartNames names(folder, stem);
        const std::optional<PartInfo> info = PartInfo::load(names.info);
        std::error_code time_ec;
        auto touched = fs::file_time_type::min();
        for (const fs::path* p : {&names.part, &names.info}) {
            const auto t = fs::last_write_time(*p, time_ec);
            if (!time_ec) touched = std::max(touched, t);
        }
        const bool has_part = fs::exists(names.part, time_ec);
        const bool finished_out = info && !info->converted.empty() && non_empty_file(names.out);
        const bool unwanted = !info || (!info->file.empty() && non_empty_file(folder / text::path_from_utf8(info->file))) ||
                              now - touched > kPartLifetime;
        if (unwanted || (!has_part && !finished_out)) {
            remove_quietly(names.part);
            remove_quietly(names.info);
            remove_quietly(names.out);
        } else if (!finished_out) {
            remove_quietly(names.out);  // a conversion cut off
        }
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

    void waiting(std::uint64_t received, std::optional<std::uint64_t> total, std::chrono::milliseconds left,
                 long http_status) {
        if (callback_) callback_(Progress{Stage::waiting, received, total, 0, left, http_status});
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

// Waits before the next attempt, telling the status line each second.
void pause(const Request& request, Reporter& reporter, std::uint64_t have, std::optional<std::uint64_t> total,
           std::chrono::milliseconds wait, long http_status) {
    while (wait.count() > 0) {
        reporter.waiting(have, total, wait, http_status);
        const auto step = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(1));
        if (request.sleep) request.sleep(step);
        else std::this_thread::sleep_for(step);
        wait -= step;
    }
}

// Fetches the resource from byte `have` into the part until it is complete.
// A cut transfer or a busy server is asked again after a wait, as long as the
// attempts bring new bytes; an answer that shows another resource starts the
// part over.
void fetch_rest(const Request& request, const PartNames& names, const fs::path& output, const fs::path& program,
                const ffmpeg::Target& target, std::optional<PartInfo>& info, std::uint64_t& have,
                std::optional<std::uint64_t>& total, Reporter& reporter,
                std::unique_ptr<ffmpeg::StreamConversion>& stream, bool& discard) {
    File file = open_file(names.part, have > 0 ? FileMode::append : FileMode::write);
    if (!file)
        throw Error("Kann in „" + path_to_utf8(output.parent_path()) + "“ nicht schreiben: " +
                    platform::errno_text(errno));
    platform::hide_file(names.part);

    std::string head;  // the first bytes, to tell whether ffmpeg can read them as a stream
    if (have > 0) {
        File part = open_file(names.part, FileMode::read);
        head.resize(4);
        head.resize(part ? std::fread(head.data(), 1, head.size(), part.get()) : 0);
    }
    bool stream_possible = true;

    auto start_over = [&] {
        // The bytes so far are of no use; neither is a stream fed with them.
        if (stream) stream->abandon();
        stream_possible = false;
        file.reset();
        remove_quietly(names.info);
        file = open_file(names.part, FileMode::write);
        if (!file) throw Error("Kann die Zwischendatei nicht neu anlegen: " + platform::errno_text(errno));
        have = 0;
        head.clear();
        info.reset();
        total.reset();
        reporter.restart(0);
    };

    // New bytes are those beyond the furthest this job reached, so a server
    // that keeps changing its resource cannot keep the job busy for ever.
    std::uint64_t furthest = have;
    int idle = 0;  // attempts in a row without new bytes
    for (;;) {
        https::Request fetch;
        fetch.url = request.url;
        fetch.ca_file = request.ca_file;
        fetch.follow_redirects = true;
        fetch.timeout = request.stall_timeout;
        // Bytes that a server compressed on the way are not the episode's.
        fetch.headers = {{"Accept-Encoding", "identity"}};
        fetch.start_offset = have;
        if (info) fetch.range_headers = info->range_headers();
        bool restart = false;
        fetch.reply_start = [&](const https::ReplyStart& reply) {
            if (!reply.content_encoding.empty() && text::ascii_lower(reply.content_encoding) != "identity")
                throw Error("Der Server hat die Datei verpackt geschickt (Content-Encoding: " +
                            reply.content_encoding + "), nicht die Audiodatei selbst");
            if (have > 0) {
                if (reply.status == 206 && reply.range_start == have && (!info || info->agrees(reply))) {
                    if (!total && reply.full_length) total = reply.full_length;
                    return true;
                }
                // Not the part asked for, or of another resource: the next attempt asks for the whole.
                if (reply.status == 206) {
                    restart = true;
                    return false;
                }
                start_over();
            }
            // The whole resource from its first byte.
            total = reply.status == 206 ? reply.full_length : reply.content_length;
            info = PartInfo::of(request.url, reply);
            if (info) {
                info->file = path_to_utf8(output.filename());
                if (!info->save(names.info)) info.reset();
            }
            return true;
        };
        fetch.body_sink = [&](std::string_view chunk) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                // On a full disk the room is better left to the next episode.
                const int error = errno;
                discard = true;
                throw Error("Kann die Zwischendatei nicht schreiben: " + platform::errno_text(error));
            }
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

        std::string failure;
        long busy_status = 0;
        std::optional<std::chrono::seconds> server_wait;
        try {
            https::perform(fetch);
            // A 206 reply that ended before the size its Content-Range announced.
            if (total && have < *total) throw https::Error("Übertragung unvollständig");
            return;
        } catch (const https::HttpStatusError& e) {
            if (e.status() == 416 && have > 0) {
                // Asked for the rest of a resource that was already complete.
                const auto& length = e.reply().full_length;
                if (length && *length == have && (!total || *total == have)) {
                    total = have;
                    return;
                }
                // Shorter than the part, or of unknown size: not the resource the part began.
                start_over();
                continue;
            }
            const std::string text = status_text(e.status(), e.reason());
            switch (status_kind(e.status())) {
                case StatusKind::gone: discard = true; throw Error(text);
                case StatusKind::refused: throw Error(text);
                case StatusKind::busy: break;
            }
            failure = text;
            busy_status = e.status();
            server_wait = retry_after_wait(e.reply().retry_after, e.reply().date, std::chrono::system_clock::now());
        } catch (const https::Aborted&) {
            if (!restart) throw;
            start_over();
            continue;
        } catch (const https::LastingError& e) {
            // An untrusted certificate or an address not fetched: no wait mends it.
            throw Error(e.what());
        } catch (const https::Error& e) {
            failure = e.what();
        }
        if (have > furthest) {
            furthest = have;
            idle = 0;
        } else if (++idle == kAttemptsWithoutProgress) {
            if (busy_status != 0) throw Error(failure);
            throw Error("Die Verbindung zum Server brach immer wieder ab (" + failure + ")");
        }
        const std::chrono::milliseconds wait =
            server_wait ? std::min<std::chrono::seconds>(*server_wait, kRetryAfterCap) : backoff_wait(idle);
        pause(request, reporter, have, total, wait, busy_status);
    }
}

// What a failed episode leaves for the next job, for the end of its message.
struct Kept {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;  // 0: unknown
    bool converted = false;   // `.out` only lacks its name
};

std::string kept_note(const Kept& kept) {
    if (kept.converted) return "Die umgewandelte Datei liegt bereit; der nächste Download gibt ihr nur noch ihren Namen.";
    if (kept.bytes == 0) return {};
    if (kept.total > 0 && kept.bytes >= kept.total)
        return "Die Folge ist vollständig geladen; der nächste Download wandelt sie um, ohne sie noch einmal zu laden.";
    std::string share;
    if (kept.total > 0) share = " (" + std::to_string(kept.bytes * 100 / kept.total) + " %)";
    return "Was bisher ankam" + share + ", bleibt erhalten; der nächste Download macht dort weiter.";
}

void give_final_name(const fs::path& converted, const fs::path& output) {
    std::error_code ec;
    fs::rename(converted, output, ec);
    if (ec) throw Error("Kann „" + path_to_utf8(output) + "“ nicht anlegen: " + platform::file_error_text(ec));
}

Outcome run(const Request& request, Kept& kept) {
    check_request(request);
    const fs::path output = fs::absolute(request.output);
    const PartNames names = PartNames::of(output);
    std::error_code ec;
    const fs::file_status existing = fs::status(output, ec);
    // An empty file under the final name is what a power cut leaves of one: it is replaced.
    if (non_empty_file(output)) {
        remove_quietly(names.part);
        remove_quietly(names.info);
        remove_quietly(names.out);
        return Outcome::already_present;
    }
    if (fs::exists(existing) && !fs::is_regular_file(existing))
        throw Error("„" + path_to_utf8(output) + "“ gibt es schon, aber es ist keine Datei");
    const fs::path& program = checked_ffmpeg(request);
    const ffmpeg::Target target{request.format, request.bitrate_kbps, request.tags};
    const std::string key = target_key(target);
    remove_leftovers(output.parent_path());

    // What an earlier job left of this file, if it can be continued. An empty
    // part is no part.
    std::optional<PartInfo> info = PartInfo::load(names.info);
    std::uint64_t have = 0;
    if (info && info->url == request.url) {
        const auto size = fs::file_size(names.part, ec);
        if (!ec && size > 0 && size <= info->length) have = size;
        else info.reset();
    } else {
        info.reset();
    }
    if (!info) {
        remove_quietly(names.part);
        remove_quietly(names.info);
        remove_quietly(names.out);
    }
    // Set where what is there can never become the file: the resource is gone,
    // the disk is full, ffmpeg cannot read the bytes.
    bool discard = false;
    bool keep_out = false;
    bool succeeded = false;
    struct Cleanup {
        const PartNames& names;
        const std::optional<PartInfo>& info;
        const std::uint64_t& have;
        const bool &discard, &keep_out, &succeeded;
        Kept& kept;
        ~Cleanup() {
            if (!keep_out || discard || succeeded) remove_quietly(names.out);
            if (discard || succeeded || !info || have == 0) {
                remove_quietly(names.part);
                remove_quietly(names.info);
                return;
            }
            kept = {have, info->length, keep_out};
        }
    } cleanup{names, info, have, discard, keep_out, succeeded, kept};

    Reporter reporter(request.progress);
    reporter.restart(have);
    std::optional<std::uint64_t> total;
    if (info) total = info->length;

    // Only the final name was missing: the conversion is done.
    if (info && have == info->length && info->converted == key && non_empty_file(names.out)) {
        keep_out = true;
        reporter.finished(have, total);
        give_final_name(names.out, output);
        succeeded = true;
        return Outcome::converted;
    }
    remove_quietly(names.out);
    if (info && !info->converted.empty()) {
        // A record that cannot be rewritten only leaves a stale key, which no `.out` will match.
        info->converted.clear();
        info->save(names.info);
    }

    // Fetches what is missing; nothing when the part is complete.
    std::unique_ptr<ffmpeg::StreamConversion> stream;
    if (!info || have < info->length) {
        fetch_rest(request, names, output, program, target, info, have, total, reporter, stream, discard);
    }
    if (!total) total = have;
    reporter.update(have, total);
    reporter.finished(have, total);
    // A complete body whose server gave no length: recorded now, so a failed
    // conversion does not cost another download.
    if (!info) {
        info = PartInfo{request.url, have, {}, {}, path_to_utf8(output.filename()), {}};
        if (!info->save(names.info)) info.reset();
    }

    bool done = false;
    if (stream) {
        done = stream->finish();
        stream.reset();
    }
    if (!done) {
        try {
            ffmpeg::convert_file(program, names.part, names.out, target);
        } catch (const ffmpeg::ConversionError& e) {
            // The same bytes would fail again: the next job fetches them anew.
            discard = e.input_fault();
            throw Error(e.what());
        }
    }
    if (const std::error_code flush = platform::flush_to_disk(names.out))
        throw Error("Kann „" + path_to_utf8(output) + "“ nicht auf das Laufwerk schreiben: " +
                    platform::file_error_text(flush));
    if (info) {
        info->converted = key;
        keep_out = info->save(names.info);
    }
    give_final_name(names.out, output);
    succeeded = true;
    return Outcome::converted;
}

}  // namespace

Outcome download(const Request& request) {
    Kept kept;
    auto with_note = [&](const char* what) {
        const std::string note = kept_note(kept);
        std::string text = what;
        if (note.empty()) return text;
        if (!text.ends_with('.')) text += '.';
        return text + " " + note;
    };
    try {
        return run(request, kept);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Error, or a child that did not start, a file system failure.
        throw Error(with_note(e.what()));
    }
}

}  // namespace download
