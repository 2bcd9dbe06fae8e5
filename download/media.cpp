#include "download/media.h"

#include "download/conversion.h"
#include "download/conversions.h"
#include "download/fetch.h"
#include "download/part.h"
#include "ffmpeg/probe.h"
#include "platform/file_errors.h"
#include "platform/files.h"
#include "platform/locked_file.h"
#include "text/ascii.h"
#include "text/path.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace download {

namespace {

namespace fs = std::filesystem;
using platform::LockedFile;
using text::path_to_utf8;

// Two episodes of one name (hourly news) get "… (2).mp3" and so on.
constexpr int kMaxNumber = 99;
// An earlier file without the address in its tags is this episode when its
// length agrees with the record's so far.
constexpr double kSameLengthSeconds = 5;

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


// Whether the file saved under the episode's name is this episode: the
// address in its tags says so; a file saved before the address was written
// there has at least the record's length. Nothing to tell by counts as the same.
bool is_this_episode(const Request& request, const fs::path& file) {
    std::error_code ec;
    if (request.ffmpeg.empty() || !request.ffmpeg.is_absolute() || !fs::is_regular_file(request.ffmpeg, ec))
        return true;
    const ffmpeg::Probe probe = ffmpeg::probe(request.ffmpeg, file);
    if (!probe.comment.empty()) return probe.comment == request.url;
    if (request.duration_seconds > 0 && probe.duration_seconds)
        return std::abs(*probe.duration_seconds - request.duration_seconds) <= kSameLengthSeconds;
    return true;
}

std::string another_window() {
    return "Ein anderes Sendefang-Fenster speichert diese Folge gerade in diesen Ordner. "
           "Dieser Download fasst sie nicht an; sobald das andere Fenster fertig ist, liegt sie dort.";
}

// The name the episode is saved under, with its part locked; nullopt when
// the episode is there already.
struct Chosen {
    fs::path output;
    PartNames names;
    LockedFile part;
    std::optional<PartInfo> record;
};

std::optional<Chosen> choose(const Request& request, const fs::path& first) {
    for (int n = 1; n <= kMaxNumber; ++n) {
        const fs::path candidate = numbered(first, n);
        // Another row of this job has the name.
        if (request.claim && !request.claim(candidate)) continue;
        std::error_code ec;
        const fs::file_status existing = fs::status(candidate, ec);
        // An empty file under the final name is what a power cut leaves of one: it is replaced.
        if (non_empty_file(candidate)) {
            if (is_this_episode(request, candidate)) return std::nullopt;
            continue;
        }
        if (fs::exists(existing) && !fs::is_regular_file(existing))
            throw Error("„" + path_to_utf8(candidate) + "“ gibt es schon, aber es ist keine Datei");

        PartNames names = PartNames::of(candidate);
        bool held = false;
        std::optional<LockedFile> part = LockedFile::open(names.part, LockedFile::Open::create, held, ec);
        std::optional<PartInfo> record = PartInfo::load(names.info);
        if (held) {
            // Another window works on this name: on this episode, or on another of the same name.
            if (!record || record->url == request.url) throw Error(another_window());
            continue;
        }
        if (!part)
            throw Error("Kann in „" + path_to_utf8(candidate.parent_path()) + "“ nicht schreiben: " +
                        platform::file_error_text(ec));
        platform::hide_file(names.part);
        // What another episode of the same name left is kept for it.
        if (record && record->url != request.url && part->size() > 0) continue;
        return Chosen{candidate, std::move(names), std::move(*part), std::move(record)};
    }
    throw Error("Im Ordner liegen schon " + std::to_string(kMaxNumber) + " Folgen dieses Namens");
}

// How much of the part an earlier job left can be trusted: all of it when
// the system ran on since (a killed job loses nothing it wrote), else only
// what the record says was flushed (a power cut can leave zeros at the end).
std::uint64_t trusted_bytes(const PartInfo& record, std::uint64_t size, const std::string& boot) {
    if (!record.flushed || platform::same_boot(record.boot, boot)) return size;
    return std::min(size, *record.flushed);
}

// Everything up to the conversion, on the calling thread.
void start(const Request& request, Conversions& conversions, const Done& done) {
    check_request(request);
    std::optional<Chosen> chosen = choose(request, fs::absolute(request.output));
    if (!chosen) {
        done({Outcome::already_present, {}});
        return;
    }
    Part part{std::move(chosen->names), std::move(chosen->part), std::nullopt, 0, std::nullopt, false,
              platform::boot_id(), false};
    // A part made only now goes again when the episode ends before its work starts.
    struct Scratch {
        Part* part;
        ~Scratch() {
            if (part && part->file.size() == 0) {
                part->file.remove();
                platform::remove_quietly(part->names.info);
                platform::remove_quietly(part->names.out);
            }
        }
    } scratch{&part};

    Request plain = request;
    plain.progress = nullptr;
    plain.output = chosen->output;
    const fs::path program = checked_ffmpeg(request);

    // What an earlier job left of this episode, if it can be continued. An
    // empty part is no part.
    std::optional<PartInfo>& info = part.info;
    if (chosen->record && chosen->record->url == request.url) {
        info = chosen->record;
        const std::uint64_t size = part.file.size();
        const std::uint64_t trusted = trusted_bytes(*info, size, part.boot);
        if (trusted == 0 || (info->length != 0 && trusted > info->length)) {
            info.reset();
        } else {
            part.have = trusted;
            if (size > trusted && part.file.truncate(trusted)) info.reset();
        }
    }
    if (!info) {
        part.have = 0;
        part.file.truncate(0);
        platform::remove_quietly(part.names.info);
        platform::remove_quietly(part.names.out);
    }
    if (info && info->length != 0) part.total = info->length;

    ffmpeg::Target target{request.format, request.bitrate_kbps, request.tags};
    target.tags.url = request.url;
    Reporter reporter(request.progress);
    reporter.restart(part.have);

    scratch.part = nullptr;  // the work owns it from here
    auto work = std::make_shared<Work>(std::move(plain), std::move(part));
    work->output = chosen->output;
    work->program = program;
    work->key = target_key(target);
    work->target = std::move(target);
    work->done = done;
    Part& p = work->part;
    const bool complete = p.info && p.info->length != 0 && p.have == p.info->length;

    // Only the final name was missing: the conversion is done.
    if (complete && p.info->converted == work->key && non_empty_file(p.names.out)) {
        work->only_rename = true;
        reporter.finished(p.have, p.total);
        work->feed.complete(p.have);
        conversions.submit([work] { convert(*work); });
        return;
    }
    platform::remove_quietly(p.names.out);
    if (p.info && !p.info->converted.empty()) {
        // A record that cannot be rewritten only leaves a stale key, which no `.out` will match.
        p.info->converted.clear();
        p.info->save(p.names.info);
    }
    if (complete) {
        reporter.update(p.have, p.total);
        reporter.finished(p.have, p.total);
        work->feed.complete(p.have);
        conversions.submit([work] { convert(*work); });
        return;
    }

    // The conversion waits for the bytes, and streams them when it can.
    conversions.submit([work] { convert(*work); });
    try {
        fetch_rest(work->request, p, reporter, work->feed);
        // The conversion flushes the complete part and records it, so the
        // next download need not wait for the disk.
        reporter.update(p.have, p.total);
        reporter.finished(p.have, p.total);
        work->feed.complete(p.have);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        work->feed.failed();
        Kept kept;
        if (p.discard || !p.info || p.have == 0) {
            p.file.remove();
            platform::remove_quietly(p.names.info);
        } else {
            p.flush_record();
            kept = {p.have, p.info->length, false};
        }
        platform::remove_quietly(p.names.out);
        done({std::nullopt, with_kept_note(e.what(), kept), p.disk_full});
    }
}

}  // namespace

fs::path numbered(const fs::path& output, int n) {
    if (n <= 1) return output;
    fs::path name = output.stem();
    name += text::path_from_utf8(" (" + std::to_string(n) + ")");
    name += output.extension();
    return output.parent_path() / name;
}

void download(const Request& request, Conversions& conversions, const Done& done) {
    try {
        start(request, conversions, done);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Error, or a child that did not start, a file system failure.
        done({std::nullopt, e.what()});
    }
}

Outcome download(const Request& request) {
    const fs::path output = fs::absolute(request.output);
    remove_leftovers(output.parent_path(), {PartNames::of(output).stem});
    Result result;
    {
        Conversions conversions(1);
        download(request, conversions, [&result](const Result& r) { result = r; });
    }
    if (!result.outcome) throw Error(result.error);
    return *result.outcome;
}

}  // namespace download
