#include "download/media.h"

#include "download/conversion.h"
#include "download/conversions.h"
#include "download/fetch.h"
#include "download/kept.h"
#include "download/part.h"
#include "download/work.h"
#include "ffmpeg/probe.h"
#include "messages/file_text.h"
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

// An earlier file without the address in its tags is this episode when its
// length agrees with the record's so far.
constexpr double kSameLengthSeconds = kShortBySeconds;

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


// What the file saved under the episode's name is.
enum class Saved {
    whole,    // this episode: nothing to fetch
    cut,      // this episode, but shorter than its record: replaced by a whole one
    another,  // another episode of the same name: it keeps the name
};

// The address in its tags says whose file it is, not that it is whole: that
// is its length. A file saved before the address was written there is this
// episode when its length agrees with the record's. Nothing to tell by
// counts as the whole episode.
Saved saved_file(const Request& request, const fs::path& file) {
    std::error_code ec;
    if (request.ffmpeg.empty() || !request.ffmpeg.is_absolute() || !fs::is_regular_file(request.ffmpeg, ec))
        return Saved::whole;
    const ffmpeg::Probe probe = ffmpeg::probe(request.ffmpeg, file);
    if (!probe.comment.empty()) {
        if (probe.comment != request.url) return Saved::another;
        return !probe.duration_seconds || whole_length(*probe.duration_seconds, request.duration_seconds)
                   ? Saved::whole
                   : Saved::cut;
    }
    if (request.duration_seconds > 0 && probe.duration_seconds)
        return std::abs(*probe.duration_seconds - request.duration_seconds) <= kSameLengthSeconds ? Saved::whole
                                                                                                  : Saved::another;
    return Saved::whole;
}

std::string another_window() {
    return "Ein anderes Sendefang-Fenster speichert diese Folge gerade in diesen Ordner. "
           "Dieser Download fasst sie nicht an; sobald das andere Fenster fertig ist, liegt sie dort.";
}

std::string no_locks(const fs::path& folder) {
    return "In „" + path_to_utf8(folder) +
           "“ lässt sich nicht sicherstellen, dass nur ein Sendefang-Fenster an einer Folge arbeitet: "
           "Der Ordner unterstützt keine Dateisperren. Bitte einen anderen Ordner wählen, etwa einen auf diesem Computer.";
}

// The name the episode is saved under, with its part locked; nullopt when
// the episode is there already.
struct Chosen {
    fs::path output;
    PartNames names;
    LockedFile part;
    std::optional<PartInfo> record;
    // The size of the file under `output` that the episode's file replaces
    // (an empty one, what a power cut leaves); empty: no file is replaced.
    std::optional<std::uintmax_t> replaces;
};

// A part of this episode that an earlier version left under the name's
// letter-for-letter stem, in a folder that ignores case: it goes on under
// that name rather than be left behind.
std::optional<Chosen> kept_under_exact_stem(const Request& request, const fs::path& candidate,
                                            const PartNames& folded) {
    PartNames exact = PartNames::of(candidate, platform::NameCase::exact);
    std::error_code ec;
    if (exact.stem == folded.stem || !fs::exists(exact.part, ec)) return std::nullopt;
    std::optional<PartInfo> record = PartInfo::load(exact.info);
    if (!record || record->url != request.url) return std::nullopt;
    bool held = false;
    std::optional<LockedFile> part = LockedFile::open(exact.part, LockedFile::Open::existing, held, ec, request.locks);
    if (held) throw Error(another_window());
    if (!part || part->size() == 0) return std::nullopt;
    return Chosen{candidate, std::move(exact), std::move(*part), std::move(record), std::nullopt};
}

std::optional<Chosen> choose(const Request& request, const fs::path& first, platform::NameCase names_case) {
    for (int n = 1; n <= kMaxNumbered; ++n) {
        const fs::path candidate = numbered(first, n);
        // Another row of this job has the name.
        if (request.claim && !request.claim(candidate)) continue;
        std::error_code ec;
        const fs::file_status existing = fs::status(candidate, ec);
        if (fs::exists(existing) && !fs::is_regular_file(existing))
            throw Error("„" + path_to_utf8(candidate) + "“ gibt es schon, aber es ist keine Datei");
        // An empty file under the final name is what a power cut leaves of one,
        // and a cut one of this episode is fetched anew: either is replaced
        // once converted, as long as it is still what it was found to be.
        std::optional<std::uintmax_t> replaces;
        if (non_empty_file(candidate)) {
            const Saved saved = saved_file(request, candidate);
            if (saved == Saved::whole) return std::nullopt;
            if (saved == Saved::another) continue;
            std::error_code size_ec;
            replaces = fs::file_size(candidate, size_ec);
            if (size_ec) continue;
        } else if (fs::exists(existing)) {
            replaces = 0;
        }

        PartNames names = PartNames::of(candidate, names_case);
        bool held = false;
        std::optional<LockedFile> part =
            LockedFile::open(names.part, LockedFile::Open::create, held, ec, request.locks);
        std::optional<PartInfo> record = PartInfo::load(names.info);
        if (held) {
            // Another window works on this name: on this episode, or on another of the same name.
            if (!record || record->url == request.url) throw Error(another_window());
            continue;
        }
        if (!part && ec == std::errc::no_lock_available) throw Error(no_locks(candidate.parent_path()));
        if (!part)
            throw Error("Kann in „" + path_to_utf8(candidate.parent_path()) + "“ nicht schreiben: " +
                        messages::file_error_text(ec));
        platform::hide_file(names.part);
        // What another episode of the same name left is kept for it.
        if (record && record->url != request.url && part->size() > 0) continue;
        if (names_case == platform::NameCase::folded && (!record || part->size() == 0)) {
            if (std::optional<Chosen> kept = kept_under_exact_stem(request, candidate, names)) {
                if (part->size() == 0) {
                    part->remove();  // made only now
                    platform::remove_quietly(names.info);
                }
                kept->replaces = replaces;
                return kept;
            }
        }
        return Chosen{candidate, std::move(names), std::move(*part), std::move(record), replaces};
    }
    throw Error("Im Ordner liegen schon " + std::to_string(kMaxNumbered) + " Folgen dieses Namens");
}

// The episode's work once its name is chosen and its part taken up.
std::shared_ptr<Work> make_work(const Request& request, const Chosen& chosen, Part part, const fs::path& first,
                                platform::NameCase names_case, const fs::path& program, const Done& done) {
    Request plain = request;
    plain.progress = nullptr;
    plain.output = chosen.output;
    ffmpeg::Target target{request.format, request.bitrate_kbps, request.tags};
    target.tags.url = request.url;
    auto work = std::make_shared<Work>(std::move(plain), std::move(part));
    work->output = chosen.output;
    work->first = first;
    work->names_case = names_case;
    work->replaces = chosen.replaces;
    work->program = program;
    work->key = target_key(target);
    work->target = std::move(target);
    work->done = done;
    return work;
}

// Hands the part to its conversion: at once when it is complete (or only
// the final name was missing), else while the rest is fetched.
void convert_or_fetch(const std::shared_ptr<Work>& work, Reporter& reporter, Conversions& conversions) {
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
        const Kept kept = p.keep_for_next_job(false, false);
        work->done({std::nullopt, with_kept_note(e.what(), kept), p.disk_full});
    }
}

// Everything up to the conversion, on the calling thread.
void start(const Request& request, Conversions& conversions, const Done& done) {
    check_request(request);
    const fs::path first = fs::absolute(request.output);
    const platform::NameCase names_case = request.name_case ? *request.name_case : platform::name_case(first.parent_path());
    std::optional<Chosen> chosen = choose(request, first, names_case);
    if (!chosen) {
        done({Outcome::already_present, {}});
        return;
    }
    Part part(std::move(chosen->names), std::move(chosen->part));
    // A part made only now goes again when the episode ends before its work starts.
    struct Scratch {
        Part* part;
        ~Scratch() {
            if (part && part->file.size() == 0) part->discard();
        }
    } scratch{&part};
    const fs::path program = checked_ffmpeg(request);
    part.take_up(chosen->record, request.url);
    Reporter reporter(request.progress, request.quiet_after);
    reporter.restart(part.have);

    scratch.part = nullptr;  // the work owns it from here
    convert_or_fetch(make_work(request, *chosen, std::move(part), first, names_case, program, done), reporter,
                     conversions);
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
    Request asked = request;
    if (!asked.name_case) asked.name_case = platform::name_case(output.parent_path());
    remove_leftovers(output.parent_path(), {PartNames::of(output, *asked.name_case).stem,
                                            PartNames::of(output, platform::NameCase::exact).stem},
                     request.locks);
    Result result;
    {
        Conversions conversions(1);
        download(asked, conversions, [&result](const Result& r) { result = r; });
    }
    if (!result.outcome) throw Error(result.error);
    return *result.outcome;
}

}  // namespace download
