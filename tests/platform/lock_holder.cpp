// A second process for the tests of LockedFile, on every system:
//
//   lock_holder hold FILE STATUS MS [refused|excludes-no-one]
//                                     locks FILE, writes "locked" to STATUS and
//                                     keeps the lock MS ms; when another holds
//                                     it, writes "busy" and exits with 3; the
//                                     last word stands in for a file system
//                                     whose own lock fails
//   lock_holder read FILE OUT         copies FILE's bytes to OUT, as ffmpeg
//                                     reads a part (plain read access)
//   lock_holder sleep MS              sleeps MS ms

#include "platform/files.h"
#include "platform/locked_file.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Whole or not at all, so the test never reads half a status.
bool tell(const fs::path& status, const std::string& text) {
    return !platform::write_file_atomically(status, text, false);
}

int run(const std::vector<fs::path>& args) {
    if ((args.size() == 5 || args.size() == 6) && args[1] == "hold") {
        platform::LockOptions options;
        if (args.size() == 6) {
            if (args[5] == "refused") options.system = platform::SystemLock::refused;
            else if (args[5] == "excludes-no-one") options.system = platform::SystemLock::excludes_no_one;
            else return 2;
        }
        bool held = false;
        std::error_code error;
        std::optional<platform::LockedFile> lock =
            platform::LockedFile::open(args[2], platform::LockedFile::Open::create, held, error, options);
        if (!lock) return held && tell(args[3], "busy") ? 3 : 1;
        if (!tell(args[3], "locked")) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[4].string())));
        return 0;
    }
    if (args.size() == 4 && args[1] == "read") {
        const platform::File in = platform::open_file(args[2], platform::FileMode::read);
        if (!in) return 1;
        std::string data;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) data.append(buffer, n);
        return tell(args[3], data) ? 0 : 1;
    }
    if (args.size() == 3 && args[1] == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2].string())));
        return 0;
    }
    return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(std::vector<fs::path>(argv, argv + argc)); }
#else
int main(int argc, char** argv) { return run(std::vector<fs::path>(argv, argv + argc)); }
#endif
