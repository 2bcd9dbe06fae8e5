#include "config/settings.h"

#include "config/ini.h"
#include "platform/files.h"
#include "text/path.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace config {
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

}  // namespace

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

void save_download_dir(const InstallPaths& paths, const std::string& folder) {
    try {
        // Formatting checks the value first, so a refused one never touches the file.
        const std::string text = ini::format_section(SECTION, {{std::string(KEY), folder}}, EOL);
        // The old file is replaced only by a complete new one.
        (void)platform::write_file_atomically(paths.CONFIG_FILE, text, false);
    } catch (...) {
        // Saving the setting is best effort and never bothers the user.
    }
}

}  // namespace config
