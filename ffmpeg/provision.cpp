#include "ffmpeg/provision.h"

#include "ffmpeg/unpack.h"
#include "messages/transfer_text.h"
#include "platform/environment.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "resume/resume.h"
#include "resume/retry.h"
#include "text/path.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ffmpeg {

namespace {

namespace fs = std::filesystem;

const std::string DIALOG_TITLE = "FFmpeg einrichten";
const std::string DIALOG_MESSAGE = "FFmpeg wird heruntergeladen (nur einmal nötig)...";
const std::string UNPACK_MESSAGE = "Entpacke FFmpeg...";
const std::string PATH_MESSAGE = "Konfiguriere Pfad...";

bool is_ffmpeg_file(const fs::directory_entry& entry, const std::string& name, bool windows) {
    if (text::path_to_utf8(entry.path().filename()) != name) return false;
    std::error_code ec;
    if (!fs::is_regular_file(entry.path(), ec)) return false;  // a link to a file counts
#ifndef _WIN32
    if (!windows && ::access(entry.path().c_str(), X_OK) != 0) return false;
#else
    (void)windows;
#endif
    return true;
}

std::optional<fs::path> lookup(const Environment& env) {
    platform::SearchEnvironment search = env.search_environment();
    // A wrapper script would need a command interpreter, which downloads never start.
    search.programs_only = true;
    return platform::find_executable("ffmpeg", search);
}

bool ffmpeg_on_path(const Environment& env) {
    return lookup(env).has_value();
}

namespace https = platform::https;

// The whole archive. A transfer that breaks off or stalls is asked again
// for the rest after a wait, as long as the attempts keep bringing bytes and
// the server confirms it still holds the same archive (resume.h); an answer
// for another resource starts it over. The digest check of the joined bytes
// follows.
std::string fetch_archive(const Settings& settings) {
    std::string body;
    std::optional<resume::Validators> held;  // of what `body` holds
    std::optional<std::uint64_t> total;      // of the whole archive, when told
    auto start_over = [&] {
        body.clear();
        held.reset();
        total.reset();
    };
    resume::Attempts attempts(FETCH_ATTEMPTS_WITHOUT_PROGRESS, 0);
    for (;;) {
        const resume::Ask ask = resume::ask(body.size(), held ? &*held : nullptr);
        if (ask.start_over) start_over();
        // A plain GET: no headers of the program's own but those a range
        // request needs. Release hosts answer with a redirect to their
        // storage; it stays on https.
        https::Request request;
        request.url = settings.archive_url;
        request.follow_redirects = true;
        request.max_redirects = MAX_ARCHIVE_REDIRECTS;
        request.https_redirects_only = true;
        request.ca_file = settings.ca_file;
        request.timeout = settings.stall_timeout;
        request.start_offset = ask.from;
        request.range_headers = ask.headers;
        bool again = false;      // of no use: the next attempt asks for the whole at once
        std::uint64_t skip = 0;  // bytes of a whole reply that `body` already holds
        request.reply_start = [&](const https::ReplyStart& reply) {
            const resume::Course course =
                resume::follow(resume::judge(reply, body.size(), held ? &*held : nullptr, total), body.size(), total);
            if (course.then == resume::Course::Then::ask_again) again = true;
            if (course.then != resume::Course::Then::take) return false;
            if (course.discard) start_over();
            skip = course.skip;
            total = course.total;
            if (course.fresh) held = resume::Validators::of(reply);
            if (total && *total > settings.max_archive_bytes) throw https::BodyTooLarge(settings.max_archive_bytes);
            return true;
        };
        request.body_sink = [&](std::string_view chunk) {
            chunk = resume::past_held(chunk, skip);
            if (body.size() + chunk.size() > settings.max_archive_bytes)
                throw https::BodyTooLarge(settings.max_archive_bytes);
            body.append(chunk);
            return true;
        };

        std::string failure;
        try {
            https::perform(request);
            // A 206 that ended before the whole's announced length.
            if (!total || body.size() >= *total) return body;
            failure = "Übertragung unvollständig";
        } catch (const https::HttpStatusError& e) {
            if (e.status() != 416) throw;
            // The rest of an archive that had already arrived whole.
            const resume::Verdict verdict = resume::judge(e.reply(), body.size(), held ? &*held : nullptr, total);
            if (verdict.meaning == resume::Meaning::complete) return body;
            if (verdict.meaning != resume::Meaning::ask_again) throw;
            start_over();
            continue;
        } catch (const https::Aborted&) {
            if (!again) throw;
            start_over();
            continue;
        } catch (const https::LastingError&) {
            throw;  // a proxy's refusal, an untrusted certificate: no new attempt mends it
        } catch (const https::Unreachable&) {
            throw;
        } catch (const https::BodyTooLarge&) {
            throw;
        } catch (const https::Error& e) {
            failure = messages::transfer_text(e);  // cut off or stalled
        }
        if (!attempts.another(body.size()))
            throw Error("Der FFmpeg-Server antwortet nicht mehr (" + failure + ").");
        const std::chrono::milliseconds wait = attempts.wait(std::nullopt);
        if (settings.sleep) settings.sleep(wait);
        else std::this_thread::sleep_for(wait);
    }
}

// Destroys the dialog however ensure_ffmpeg leaves.
class DialogGuard {
public:
    explicit DialogGuard(ProgressUi& ui) : ui_(ui) {}
    ~DialogGuard() { ui_.destroy(); }
    DialogGuard(const DialogGuard&) = delete;
    DialogGuard& operator=(const DialogGuard&) = delete;

private:
    ProgressUi& ui_;
};

}  // namespace

platform::SearchEnvironment ProcessEnvironment::search_environment() const {
    return platform::process_search_environment();
}

void ProcessEnvironment::set_path(const std::string& path) {
    platform::set_environment("PATH", path);
}

std::string executable_file_name(bool windows) {
    return windows ? "ffmpeg.exe" : "ffmpeg";
}

std::string no_source_message(const fs::path& ffmpeg_dir, bool windows) {
    std::error_code ec;
    fs::path folder = fs::absolute(ffmpeg_dir, ec);
    if (ec) folder = ffmpeg_dir;
    const std::string program = windows ? "ffmpeg.exe" : "das ausführbare Programm ffmpeg";
    return "Dieses Programm wurde ohne eine Bezugsquelle für FFmpeg erstellt und lädt FFmpeg daher nicht "
           "selbst herunter.\n\nLegen Sie " + program + " in den Ordner \u201E" +
           text::path_to_utf8(folder.lexically_normal()) +
           "\u201C (oder in einen Unterordner davon) oder in einen Ordner des Suchpfads PATH und starten Sie "
           "Sendefang neu.\n\nBis dahin schlägt jeder Download bei der Umwandlung fehl.";
}

NoSource::NoSource(const fs::path& ffmpeg_dir, bool windows) : Error(no_source_message(ffmpeg_dir, windows)) {}

std::string not_installed_message() {
    return "FFmpeg ist nicht installiert. Sendefang braucht es, um die Sendungen umzuwandeln.\n\n"
           "Installieren Sie das Paket \u201Effmpeg\u201C (etwa mit \u201Esudo apt install ffmpeg\u201C) "
           "und starten Sie Sendefang neu.\n\nBis dahin schlägt jeder Download bei der Umwandlung fehl.";
}

bool _find_ffmpeg_in_dir(const fs::path& ffmpeg_dir, Environment& env) {
    const platform::SearchEnvironment search = env.search_environment();
    const std::string name = executable_file_name(search.windows);

    // Depth first, each folder before what lies in it, sub-folders in the
    // order the file system lists them; an explicit stack keeps deep trees
    // off the call stack.
    std::vector<fs::path> pending{ffmpeg_dir};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();

        std::vector<fs::path> subfolders;
        bool found = false;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;  // missing or unreadable: passed over
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code type_ec;
            const fs::file_status own = entry.symlink_status(type_ec);
            if (fs::is_directory(own)) {
                subfolders.push_back(entry.path());
            } else if (!found && is_ffmpeg_file(entry, name, search.windows)) {
                found = true;
            }
        }
        if (found) {
            std::error_code abs_ec;
            fs::path absolute = fs::absolute(folder, abs_ec);
            if (abs_ec) absolute = folder;
            const std::string folder_text = text::path_to_utf8(absolute.lexically_normal());
            const std::string path = search.path.value_or("");
            if (path.find(folder_text) == std::string::npos) {
                // Nothing before the folder when PATH was empty: an empty
                // entry would stand for the current folder.
                const char separator = search.windows ? ';' : ':';
                env.set_path(path.empty() ? folder_text : path + separator + folder_text);
            }
            return true;
        }
        for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(std::move(*sub));
    }
    return false;
}

void ensure_ffmpeg(const Settings& settings, ProgressUi& ui, Environment& env) {
    // 1. Installed, or already added to PATH.
    if (ffmpeg_on_path(env)) return;
    if (settings.system_only) throw NoSource(not_installed_message());

    // 2. Fetched on an earlier start. The marker tells a complete unpacking
    // from one cut short, which only a fetch can leave: a program that never
    // fetches takes what the user put into the folder.
    const bool no_source = settings.archive_sha256.empty();
    std::error_code ec;
    if (no_source || fs::is_regular_file(settings.ready_marker, ec)) {
        _find_ffmpeg_in_dir(settings.ffmpeg_dir, env);
        if (ffmpeg_on_path(env)) return;
    }
    if (no_source) throw NoSource(settings.ffmpeg_dir, env.search_environment().windows);

    // 3. Before any dialog: a folder that cannot be made fails here.
    fs::create_directories(settings.ffmpeg_dir);

    // 4.
    DialogGuard guard(ui);
    ui.show(DIALOG_TITLE, DIALOG_MESSAGE, 100);
    ui.pulse();

    // 5.
    const std::string archive = fetch_archive(settings);

    // 6. Nothing is unpacked from an archive that is not the expected one.
    if (!platform::digest_equals_hex(platform::sha256(archive), settings.archive_sha256)) {
        throw Error("Die Prüfsumme des heruntergeladenen FFmpeg-Archivs stimmt nicht.");
    }

    // 7.
    ui.update(60, UNPACK_MESSAGE);
    const bool windows = env.search_environment().windows;
    unpack_zip(archive, settings.ffmpeg_dir, windows);

    // 8. What it finds is not looked at: the marker is written either way.
    ui.update(90, PATH_MESSAGE);
    _find_ffmpeg_in_dir(settings.ffmpeg_dir, env);

    // 9.
    {
        std::ofstream marker(settings.ready_marker, std::ios::binary | std::ios::trunc);
        if (!marker) {
            throw Error("Die Markierung \u201E" + text::path_to_utf8(settings.ready_marker) + "\u201C lässt sich nicht anlegen.");
        }
        marker.close();
        if (marker.fail()) {
            throw Error("Die Markierung \u201E" + text::path_to_utf8(settings.ready_marker) + "\u201C lässt sich nicht anlegen.");
        }
    }

    // 10.
    ui.update(100, std::nullopt);
}

std::optional<fs::path> resolve_ffmpeg(const Environment& env) {
    std::optional<fs::path> found = lookup(env);
    if (!found) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(*found, ec);
    if (ec) return std::nullopt;
    return absolute.lexically_normal();
}

}  // namespace ffmpeg
