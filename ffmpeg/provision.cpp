#include "ffmpeg/provision.h"

#include "ffmpeg/unpack.h"
#include "messages/transfer_text.h"
#include "platform/environment.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "text/path.h"

#include <fstream>
#include <string_view>
#include <system_error>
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

// What the first reply said about the whole archive, to tell its rest from
// another resource's.
struct Resource {
    std::optional<std::uint64_t> length;
    std::string etag;
    std::string last_modified;

    static Resource of(const https::ReplyStart& reply) {
        return {reply.status == 206 ? reply.full_length : reply.content_length, reply.etag, reply.last_modified};
    }
    // If-Range: the rest only while the server still holds this resource.
    std::vector<std::pair<std::string, std::string>> range_headers() const {
        if (!etag.empty() && etag.rfind("W/", 0) != 0) return {{"If-Range", etag}};
        if (!last_modified.empty()) return {{"If-Range", last_modified}};
        return {};
    }
    bool rest_of_it(const https::ReplyStart& reply, std::uint64_t have) const {
        if (reply.status != 206 || reply.range_start != have) return false;
        if (length && reply.full_length && *reply.full_length != *length) return false;
        if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return false;
        if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified)
            return false;
        return true;
    }
};

// The whole archive. A transfer that breaks off or stalls is asked again
// for the rest, as long as the attempts keep bringing bytes; an answer for
// another resource starts it over. The digest check of the joined bytes
// follows.
std::string fetch_archive(const Settings& settings) {
    std::string body;
    std::optional<Resource> resource;
    // New bytes are those beyond the furthest reached, so a server that
    // keeps starting over cannot keep the first start busy for ever.
    std::uint64_t furthest = 0;
    int idle = 0;
    auto start_over = [&] {
        body.clear();
        resource.reset();
    };
    for (;;) {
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
        request.start_offset = body.size();
        if (resource) request.range_headers = resource->range_headers();
        bool another = false;
        request.reply_start = [&](const https::ReplyStart& reply) {
            if (!body.empty()) {
                if (resource && resource->rest_of_it(reply, body.size())) return true;
                if (reply.status == 206) {
                    // Some other part: the next attempt asks for the whole.
                    another = true;
                    return false;
                }
                start_over();  // 200: the whole from its first byte
            }
            resource = Resource::of(reply);
            if (resource->length && *resource->length > settings.max_archive_bytes)
                throw https::BodyTooLarge(settings.max_archive_bytes);
            return true;
        };
        request.body_sink = [&](std::string_view chunk) {
            if (body.size() + chunk.size() > settings.max_archive_bytes)
                throw https::BodyTooLarge(settings.max_archive_bytes);
            body.append(chunk);
            return true;
        };

        std::string failure;
        try {
            https::perform(request);
            // A 206 that ended before the whole's announced length.
            if (!resource || !resource->length || body.size() >= *resource->length) return body;
            failure = "Übertragung unvollständig";
        } catch (const https::HttpStatusError& e) {
            // The rest of an archive that had already arrived whole.
            const auto& length = e.reply().full_length;
            if (e.status() != 416 || body.empty()) throw;
            if (length && *length == body.size() && (!resource->length || *resource->length == body.size()))
                return body;
            start_over();
            continue;
        } catch (const https::Aborted&) {
            if (!another) throw;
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
        if (body.size() > furthest) {
            furthest = body.size();
            idle = 0;
        } else if (++idle == FETCH_ATTEMPTS_WITHOUT_PROGRESS) {
            throw Error("Der FFmpeg-Server antwortet nicht mehr (" + failure + ").");
        }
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

void ensure_ffmpeg(ProgressUi& ui) {
    ProcessEnvironment env;
    ensure_ffmpeg(program_settings(), ui, env);
}

}  // namespace ffmpeg
