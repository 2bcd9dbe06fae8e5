#pragma once

// Makes sure, once at start, that the ffmpeg program can be found on PATH:
// one already installed, one fetched on an earlier start into the FFmpeg
// folder, or else a verified ZIP archive fetched now and unpacked there.
// A program built without the archive's digest fetches nothing: it finds
// ffmpeg on PATH or in the FFmpeg folder, or says where to put it.

#include "config/paths.h"
#include "platform/executable_lookup.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ffmpeg {

// The progress dialog as provisioning drives it; texts are UTF-8.
// The window implements it with the toolkit's progress dialog, tests record it.
class ProgressUi {
public:
    virtual ~ProgressUi() = default;
    virtual void show(const std::string& title, const std::string& message, int range) = 0;
    virtual void pulse() = 0;
    // No message: the shown one stays.
    virtual void update(int value, const std::optional<std::string>& message) = 0;
    virtual void destroy() = 0;
};

// PATH as the lookup sees it, and the one way provisioning changes it.
class Environment {
public:
    virtual ~Environment() = default;
    // PATH, PATHEXT, the current folder and the platform's rules, read now.
    virtual platform::SearchEnvironment search_environment() const = 0;
    virtual void set_path(const std::string& path) = 0;
};

// The running process: its PATH (changed for itself and the programs it starts).
class ProcessEnvironment final : public Environment {
public:
    platform::SearchEnvironment search_environment() const override;
    void set_path(const std::string& path) override;
};

struct Settings {
    std::filesystem::path ffmpeg_dir;    // FFMPEG_DIR
    std::filesystem::path ready_marker;  // FFMPEG_FLAG
    std::string archive_url;
    std::string archive_sha256;          // hexadecimal; empty: built without a source, nothing is fetched
    std::string ca_file;                 // PEM with the only CAs to trust; empty: the system's store
    // An installed program (a Debian package) runs the system's ffmpeg only:
    // nothing is fetched and no FFmpeg folder is searched.
    bool system_only = false;
    // A bigger reply is refused while it arrives: an archive is a few dozen megabytes.
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
    // No byte for this long counts as a cut (and bounds each connection
    // attempt): the fetch asks again for the rest.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
    // How the waits between attempts are spent; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Attempts in a row that bring no new byte before the fetch gives up.
inline constexpr int FETCH_ATTEMPTS_WITHOUT_PROGRESS = 3;

// A failure of provisioning itself (digest, archive, an entry, a file, a
// fetch that kept breaking off); what() is German. Other download failures
// come as platform::https::Error, unchanged.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No ffmpeg found in a program built without a source for FFmpeg; what() is
// no_source_message().
class NoSource : public Error {
public:
    NoSource(const std::filesystem::path& ffmpeg_dir, bool windows);
    explicit NoSource(const std::string& message) : Error(message) {}
};

// An installed program without ffmpeg on PATH: install the package ffmpeg.
std::string not_installed_message();

// What the user reads then: that this program was built without a source
// for FFmpeg, and where to put the executable so that the next start finds it.
std::string no_source_message(const std::filesystem::path& ffmpeg_dir, bool windows);

// Redirects the archive's address may take, all to https.
inline constexpr long MAX_ARCHIVE_REDIRECTS = 5;

// The program's own settings: the installation's paths and the archive
// location and digest the build was configured with. Defined by the settings
// library the program links (ffmpeg/CMakeLists.txt: one per archive source).
Settings program_settings(const config::InstallPaths& paths);

// "ffmpeg.exe" under the Windows rules, "ffmpeg" (and executable) otherwise.
std::string executable_file_name(bool windows);

// Walks the FFmpeg folder (each folder before what lies in it, links to
// folders not entered) for the first folder that directly holds the
// executable; appends that folder to PATH unless PATH already contains its
// path as text. True when found.
bool _find_ffmpeg_in_dir(const std::filesystem::path& ffmpeg_dir, Environment& env);

// Returns when ffmpeg is on PATH, or once a fetched archive was unpacked and
// the ready marker written. A fetch that breaks off or stalls for
// Settings::stall_timeout asks for the rest with a Range request after a
// wait (resume/retry.h), again and again while bytes arrive, as long as the
// server confirms the archive by a strong entity tag or a date (else it
// starts over), and gives up after
// FETCH_ATTEMPTS_WITHOUT_PROGRESS attempts in a row that brought none. Without an archive digest the FFmpeg folder is
// searched without the marker, and nothing is fetched, shown or made: NoSource.
// With system_only only PATH counts: NoSource(not_installed_message()).
// Throws Error, platform::https::Error or std::filesystem::filesystem_error;
// the dialog is destroyed before.
void ensure_ffmpeg(const Settings& settings, ProgressUi& ui, Environment& env);

// The ffmpeg that downloads run, as an absolute path: the lookup's first
// match that starts without a command interpreter. Resolved once at start,
// so no later search can pick up a file planted in the current folder.
std::optional<std::filesystem::path> resolve_ffmpeg(const Environment& env);

}  // namespace ffmpeg
