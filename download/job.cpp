#include "download/job.h"

#include "download/conversions.h"
#include "download/file_names.h"
#include "download/part.h"
#include "messages/file_text.h"
#include "platform/file_errors.h"
#include "text/case_fold.h"
#include "text/path.h"
#include "text/utf8.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

namespace download {
namespace {

std::string position(std::size_t i, std::size_t total) {
    return std::to_string(i + 1) + "/" + std::to_string(total);
}

// The share of a download with a total that came, in percent, at most 100.
double share_percent(const Progress& p) {
    return std::clamp(100.0 * static_cast<double>(p.bytes) / static_cast<double>(*p.total), 0.0, 100.0);
}

}  // namespace

std::string start_text(std::size_t i, std::size_t total, std::string_view base) {
    return "Starte Download " + position(i, total) + ": " + text::cut_code_points(base, 55);
}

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

ProgressTexts progress_texts(const Progress& p) {
    ProgressTexts texts;
    if (p.total && *p.total > 0)
        texts.percent = percent_text(share_percent(p));
    if (p.quiet.count() > 0) {
        // A frozen speed and time left would promise what is not coming.
        texts.quiet = "keine Daten seit " +
                      std::to_string(std::chrono::floor<std::chrono::seconds>(p.quiet).count()) + " s";
        return texts;
    }
    texts.speed = speed_text(p.bytes_per_second);
    if (p.total && *p.total > 0) {
        const std::uint64_t left = p.bytes >= *p.total ? 0 : *p.total - p.bytes;
        if (left == 0)
            texts.eta = eta_text(0);
        else if (p.bytes_per_second > 0)
            texts.eta = eta_text(static_cast<double>(left) / p.bytes_per_second);
    }
    return texts;
}

std::string progress_text(std::size_t i, std::size_t total, const ProgressTexts& texts) {
    if (!texts.quiet.empty()) {
        const std::string percent = text::trim(texts.percent);
        return "Download " + position(i, total) + ":  " + (percent.empty() ? "" : percent + "  ") + texts.quiet;
    }
    return "Download " + position(i, total) + ":  " + text::trim(texts.percent) + "  " + texts.speed +
           "  ETA " + texts.eta;
}

double progress_gauge(const Progress& p) {
    if (!p.total || *p.total == 0) return 0.0;
    // Rounded to the tenth the text shows first: at 99.96 % the text says
    // 100.0 % and the gauge is full.
    return std::trunc(std::round(share_percent(p) * 10) / 10);
}

std::string finished_text(std::size_t i, std::size_t total) {
    return "Download " + position(i, total) + " fertig, konvertiere…";
}

std::string waiting_text(std::size_t i, std::size_t total, const Progress& p) {
    std::string why = "Verbindung unterbrochen";
    if (p.reach == Reach::server_unreachable)
        why = "Server nicht erreichbar";
    else if (p.reach == Reach::proxy_unreachable)
        why = "Proxy nicht erreichbar";
    else if (p.http_status == 429)
        why = "Server meldet zu viele Anfragen (HTTP 429)";
    else if (p.http_status != 0)
        why = "Server überlastet oder gestört (HTTP " + std::to_string(p.http_status) + ")";
    // Rounded up: "in 0 s" would read as if nothing were waited for.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(p.retry_in).count();
    return "Download " + position(i, total) + ": " + why + " – neuer Versuch in " + std::to_string(seconds) + " s";
}

Downloader synchronous(std::function<Outcome(const Request&)> download) {
    return [download = std::move(download)](const Request& request, Conversions&, const Done& done) {
        Result result;
        try {
            result.outcome = download(request);
        } catch (const std::exception& e) {
            result.error = text::valid_utf8(e.what());
        } catch (...) {
            result.error = "Unbekannter Fehler";
        }
        done(result);
    };
}

namespace {

// The sink's calls come from the job's thread and its conversion threads:
// one at a time, in the order they were made.
class SerialSink final : public JobSink {
public:
    explicit SerialSink(JobSink& sink) : _sink(sink) {}
    void status(const std::string& text, std::optional<double> gauge) override {
        std::lock_guard lock(_mutex);
        _sink.status(text, gauge);
    }
    void mark(long row, EpisodeState state) override {
        std::lock_guard lock(_mutex);
        _sink.mark(row, state);
    }
    void box(const std::string& message, const std::string& caption, BoxIcon icon) override {
        std::lock_guard lock(_mutex);
        _sink.box(message, caption, icon);
    }
    void done(std::size_t total, const std::string& folder) override {
        std::lock_guard lock(_mutex);
        _sink.done(total, folder);
    }

private:
    JobSink& _sink;
    std::mutex _mutex;
};

const std::string kDiskFullText = "Das Laufwerk ist voll – die übrigen Folgen werden nacheinander umgewandelt";
const std::string kDiskLowText = "Das Laufwerk ist fast voll – der nächste Download wartet auf die Umwandlungen";

// Names that more than one episode of a job could be given: those of its
// episodes, and a few numbered ones ("… (2)") behind them.
constexpr int kKeptNumbers = 4;

// What a nearly full disk leaves of the job's pace. A download starts beside
// the running conversions only when the folder's drive holds what it and
// they will still write; once an episode failed for want of room, the
// conversions run one at a time (run_job tells its Conversions so).
class Room {
public:
    explicit Room(std::filesystem::path folder) : _folder(std::move(folder)) {}

    // An episode is under way with a file of about so many bytes to come.
    void started(std::uint64_t bytes) {
        std::lock_guard lock(_mutex);
        _pending += bytes;
        ++_unfinished;
    }
    // It ended; true when the disk is full now and was not before.
    bool ended(std::uint64_t bytes, bool disk_full) {
        std::lock_guard lock(_mutex);
        _pending -= std::min(_pending, bytes);
        --_unfinished;
        if (!disk_full || _full) return false;
        _full = true;
        return true;
    }
    // A download's size as the server gave it: the measure of an episode
    // whose record has no length.
    void seen(std::uint64_t bytes) {
        std::lock_guard lock(_mutex);
        _largest = std::max(_largest, bytes);
    }
    std::uint64_t largest() {
        std::lock_guard lock(_mutex);
        return _largest;
    }
    enum class Wait { no, low, full };
    // Before a download of about `bytes` (0: unknown) to the part and the
    // file: whether to let the conversions finish first, and why.
    Wait before(std::uint64_t bytes) {
        std::lock_guard lock(_mutex);
        if (_unfinished == 0) return Wait::no;
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(_folder, ec);
        const bool short_of_room = bytes == 0 || ec ? _full : space.available < bytes + _pending;
        if (!short_of_room) return Wait::no;
        return _full ? Wait::full : Wait::low;
    }

private:
    const std::filesystem::path _folder;
    std::mutex _mutex;
    std::uint64_t _pending = 0;
    std::size_t _unfinished = 0;
    std::uint64_t _largest = 0;
    bool _full = false;
};

// About how many bytes an episode of this length takes at this bitrate; 0: unknown.
std::uint64_t bytes_for(double seconds, unsigned kbps) {
    if (!(seconds > 0) || seconds > 1e6) return 0;
    return static_cast<std::uint64_t>(seconds * kbps * 1000 / 8);
}

// The part's bitrate is the source's, unknown before its reply: the highest the catalogue offers.
constexpr unsigned kSourceKbps = 320;

}  // namespace

void run_job(const WorkList& selections, const Params& params, const Downloader& download, JobSink& job_sink,
             unsigned slots, std::optional<platform::NameCase> name_case) {
    namespace fs = std::filesystem;
    SerialSink sink(job_sink);
    const std::size_t total = selections.size();
    // Windows counts the whole path against its limit, so measure from the root.
    std::error_code ec;
    const fs::path folder = text::path_from_utf8(params.folder);
    const fs::path absolute = fs::absolute(folder, ec);
    const std::string measured_folder = text::path_to_utf8(ec ? folder : absolute);
    auto output_of = [&](const EpisodeName& name) {
        return folder / text::path_from_utf8(file_name(name, params.fmt, measured_folder));
    };

    const platform::NameCase names = name_case ? *name_case : platform::name_case(ec ? folder : absolute);

    // Once, before the first episode: parts of this job's episodes stay,
    // whatever their age (also under the names earlier versions gave them),
    // and so does what another window works on.
    std::set<std::string> own;
    for (const WorkItem& item : selections) {
        if (item.record.url.empty()) continue;
        const fs::path output = fs::absolute(output_of(episode_name(item.record, item.sel)), ec);
        for (int n = 1; n <= kKeptNumbers; ++n) {
            own.insert(PartNames::of(numbered(output, n), names).stem);
            own.insert(PartNames::of(numbered(output, n), platform::NameCase::exact).stem);
        }
    }
    remove_leftovers(ec ? folder : absolute, own);

    // The names given to this job's episodes, as the folder compares them;
    // the conversions ask too, when a file took an episode's name meanwhile.
    std::mutex claim_mutex;
    std::set<std::string> claimed;
    unsigned kbps = 0;
    std::from_chars(params.abr.data(), params.abr.data() + params.abr.size(), kbps);
    // The conversions report to the room until the last has ended.
    Room room(folder.empty() ? fs::path(".") : folder);
    {
        Conversions conversions(slots);
        for (std::size_t i = 0; i < total; ++i) {
            const long sel = selections[i].sel;
            const catalogue::Episode& r = selections[i].record;
            const EpisodeName name = episode_name(r, sel);
            if (r.url.empty()) {
                sink.box("Keine URL für:\n" + name.title, "Fehler", BoxIcon::warning);
                continue;
            }
            std::uint64_t output_bytes = bytes_for(r.duration, kbps);
            std::uint64_t part_bytes = bytes_for(r.duration, kSourceKbps);
            if (output_bytes == 0) output_bytes = part_bytes = room.largest();
            if (const Room::Wait wait = room.before(output_bytes == 0 ? 0 : part_bytes + output_bytes);
                wait != Room::Wait::no) {
                sink.status(wait == Room::Wait::full ? kDiskFullText : kDiskLowText, std::nullopt);
                conversions.wait();
            }
            sink.status(start_text(i, total, name.base), 0.0);
            sink.mark(sel, EpisodeState::loading);
            room.started(output_bytes);
            const auto ended = [&sink, &room, &conversions, sel, base = name.base,
                                output_bytes](const Result& result) {
                if (room.ended(output_bytes, result.disk_full)) {
                    conversions.one_at_a_time();
                    sink.status(kDiskFullText, std::nullopt);
                }
                if (result.outcome) {
                    // Nothing was fetched for a file already there: the mark says so.
                    sink.mark(sel, *result.outcome == Outcome::already_present ? EpisodeState::present
                                                                              : EpisodeState::done);
                    return;
                }
                sink.mark(sel, EpisodeState::failed);
                sink.box("Fehler bei:\n" + base + "\n\n" + text::valid_utf8(result.error), "Download-Fehler",
                         BoxIcon::error);
            };
            try {
                Request request;
                request.url = r.url;
                request.output = output_of(name);
                request.format = params.fmt;
                request.bitrate_kbps = params.abr;
                request.tags = {r.title, r.show, r.station, r.publish_date};
                request.duration_seconds = r.duration;
                request.name_case = names;
                request.claim = [&claimed, &claim_mutex, names](const fs::path& path) {
                    std::error_code absolute_ec;
                    std::string key = text::path_to_utf8(fs::absolute(path, absolute_ec).lexically_normal());
                    if (names == platform::NameCase::folded) key = text::fold_case(key);
                    std::lock_guard lock(claim_mutex);
                    return claimed.insert(key).second;
                };
                request.progress = [&sink, &room, i, total, sel](const Progress& p) {
                    if (p.stage == Stage::downloading) {
                        if (p.total) room.seen(*p.total);
                        sink.status(progress_text(i, total, progress_texts(p)), progress_gauge(p));
                    } else if (p.stage == Stage::waiting) {
                        sink.status(waiting_text(i, total, p), std::nullopt);
                    } else if (p.stage == Stage::finished) {
                        sink.status(finished_text(i, total), 100.0);
                        sink.mark(sel, EpisodeState::converting);
                    }
                };
                download(request, conversions, ended);
            } catch (const std::exception& e) {
                ended({std::nullopt, e.what()});
            } catch (...) {
                ended({std::nullopt, "Unbekannter Fehler"});
            }
        }
        // Leaving the block waits for every conversion.
    }
    sink.done(total, params.folder);
}

LocalDate local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::string date_folder_name(const LocalDate& date) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

std::string folder_error_reason(const std::error_code& ec) {
    using std::errc;
    if (ec == errc::file_exists || ec == errc::not_a_directory)
        return "Eine Datei steht dem Ordner im Weg.";
    if (ec == errc::no_such_file_or_directory || ec == errc::no_such_device)
        return "Das Laufwerk oder ein Teil des Pfades fehlt.";
    if (ec == errc::invalid_argument) return "Der Name ist als Ordnername ungültig.";
    if (const std::string_view sentence = messages::fault_sentence(platform::file_fault(ec)); !sentence.empty())
        return std::string(sentence) + ".";
    return text::valid_utf8(ec.message());
}

std::string create_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty()) return "Es ist kein Speicherordner angegeben.";
    std::error_code ec;
    try {
        const fs::path path = text::path_from_utf8(folder);
        fs::create_directories(path, ec);
        if (!ec && !fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) {
            // Systems differ in what they report for a file in the way: look for it.
            std::error_code ignored;
            for (fs::path p = path; !p.empty(); p = p.parent_path()) {
                if (fs::exists(p, ignored)) {
                    if (!fs::is_directory(p, ignored)) ec = std::make_error_code(std::errc::not_a_directory);
                    break;
                }
                if (p == p.parent_path()) break;
            }
        }
    } catch (const std::exception& e) {
        return text::valid_utf8(e.what());
    }
    return ec ? folder_error_reason(ec) : std::string();
}

}  // namespace download
