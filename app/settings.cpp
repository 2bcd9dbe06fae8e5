#include "app/settings.h"

#include "app/ini.h"
#include "text/path.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace app {
namespace {

constexpr std::string_view SECTION = "Settings";
constexpr std::string_view KEY = "download_dir";
#ifdef _WIN32
constexpr std::string_view EOL = "\r\n";
#else
constexpr std::string_view EOL = "\n";
#endif

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the settings file");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read the settings file");
    return text;
}

// A name beside the target that no other save, in this or another process, uses.
fs::path temp_name_for(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const long pid = _getpid();
#else
    const long pid = static_cast<long>(getpid());
#endif
    // Built with append: GCC 12 warns falsely on "." + std::string at -O3.
    std::string suffix = ".";
    suffix.append(std::to_string(pid)).append(".").append(std::to_string(counter++)).append(".tmp");
    fs::path name = target;
    name += suffix;
    return name;
}

std::FILE* open_for_writing(const fs::path& file) {
#ifdef _WIN32
    return _wfopen(file.c_str(), L"wb");
#else
    return std::fopen(file.c_str(), "wb");
#endif
}

// Writes the text to disk in full, or fails; the file stays open for the caller.
bool write_and_sync(std::FILE* f, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) return false;
    if (std::fflush(f) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

// The old file is replaced only by a complete new one: the text goes to a
// temporary file beside it, which is then renamed over it. On any failure the
// temporary file is removed and the old file is left as it was.
void replace_file(const fs::path& target, std::string_view text) {
    const fs::path temp = temp_name_for(target);
    std::FILE* f = open_for_writing(temp);
    if (!f) throw std::runtime_error("cannot create a temporary settings file");
    const bool written = write_and_sync(f, text);
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (written && closed) {
        fs::rename(temp, target, ec);
        if (!ec) return;
    }
    fs::remove(temp, ec);
    throw std::runtime_error("cannot write the settings file");
}

}  // namespace

std::string load_download_dir() {
    return load_download_dir(paths());
}

std::string load_download_dir(const InstallPaths& paths) {
    std::string fallback = text::path_to_utf8(paths.DEFAULT_DOWNLOAD_DIR);
    try {
        std::error_code ec;
        if (!fs::is_regular_file(paths.CONFIG_FILE, ec)) return fallback;
        const ini::Document doc = ini::Document::parse(read_file(paths.CONFIG_FILE));
        const std::string folder = doc.get(SECTION, KEY).value_or("");
        // A relative folder is taken against the current folder.
        if (!folder.empty() && fs::is_directory(text::path_from_utf8(folder), ec)) return folder;
    } catch (...) {
        // An unreadable, rejected or uninterpolatable file counts as no setting.
    }
    return fallback;
}

void save_download_dir(const std::string& folder) {
    save_download_dir(paths(), folder);
}

void save_download_dir(const InstallPaths& paths, const std::string& folder) {
    try {
        // Formatting checks the value first, so a refused one never touches the file.
        const std::string text = ini::format_section(SECTION, {{std::string(KEY), folder}}, EOL);
        replace_file(paths.CONFIG_FILE, text);
    } catch (...) {
        // Saving the setting is best effort and never bothers the user.
    }
}

}  // namespace app
