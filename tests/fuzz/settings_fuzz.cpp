// The settings file: load_download_dir on the input's bytes, and a round
// trip of the input as a folder text through save_download_dir.
//
// Contract: load_download_dir never throws and returns the default folder or
// an existing one; a folder that save_download_dir wrote reads back as
// written ("%%" as "%"), and a folder it refused leaves the file unchanged.

#include "config/paths.h"
#include "config/settings.h"
#include "tests/fuzz/contract.h"
#include "text/path.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

config::InstallPaths install;
std::string fallback;
fs::path root;
// What the file holds before each save, so a refused folder can be told apart.
const std::string kBefore = "[Settings]\ndownload_dir = d\n";

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Relative folders are taken against the current folder: the run's own
// folder while the settings are read, the caller's otherwise (libFuzzer
// writes its findings there).
class InRoot {
public:
    InRoot() : before_(fs::current_path()) { fs::current_path(root); }
    ~InRoot() { fs::current_path(before_); }
    InRoot(const InRoot&) = delete;
    InRoot& operator=(const InRoot&) = delete;

private:
    fs::path before_;
};

std::string load() {
    InRoot in_root;
    try {
        return config::load_download_dir(install);
    } catch (...) {
        fuzz::broken("load_download_dir threw");
    }
}

void check_loaded(const std::string& folder) {
    if (folder == fallback) return;
    InRoot in_root;
    std::error_code ec;
    fuzz::require(!folder.empty() && fuzz::is_utf8(folder), "remembered folder is empty or not UTF-8", folder);
    fuzz::require(fs::is_directory(text::path_from_utf8(folder), ec), "remembered folder does not exist", folder);
}

// The folder text as the reader gives it back: "%%" is one '%'. Empty when a
// reference makes it depend on other keys.
std::string read_back_form(std::string_view folder) {
    std::string out;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (folder[i] != '%') {
            out += folder[i];
        } else if (i + 1 < folder.size() && folder[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            return {};
        }
    }
    return out;
}

// A folder of that name directly in the run's folder, made for the test;
// false when the name cannot be one folder there.
bool make_folder(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return false;
    std::error_code ec;
    return fs::create_directory(root / name, ec) && !ec;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tmpfs when there is one: every save syncs its file.
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "sendefang-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fuzz::broken("no temporary folder");
    root = pattern;
    install = config::InstallPaths::for_program_folder(root / "Sendefang");
    fallback = text::path_to_utf8(install.DEFAULT_DOWNLOAD_DIR);
    // Relative folders in the seeds name these.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(install.ROOT_DIR, ignored);
    });
    for (const char* name : {"d", "Musik – Hörspiele", "a;b#c=d:e", "100%"}) fs::create_directories(root / name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The input as the file.
    write(install.CONFIG_FILE, text);
    check_loaded(load());

    // The input as a folder to remember.
    write(install.CONFIG_FILE, kBefore);
    try {
        config::save_download_dir(install, text);
    } catch (...) {
        fuzz::broken("save_download_dir threw");
    }
    const std::string after = slurp(install.CONFIG_FILE);
    if (after == kBefore) return 0;  // refused

    const std::string expected = read_back_form(text);
    const bool made = make_folder(expected);
    std::error_code ec;
    bool exists = made;
    if (!exists && !expected.empty()) {
        InRoot in_root;
        exists = fs::is_directory(text::path_from_utf8(expected), ec);
    }
    if (exists) {
        const std::string loaded = load();
        if (made) fs::remove(root / expected, ec);
        fuzz::require(loaded == expected, "saved folder does not read back", text);
    } else {
        check_loaded(load());
    }
    return 0;
}
