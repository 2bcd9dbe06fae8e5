#pragma once

// Small tools the FFmpeg tests share: ZIP archives built in memory, a fake
// and a guarded real environment, a recording progress dialog, files with modes.

#include "ffmpeg/provision.h"
#include "tests/support/temp_dir.h"
#include "platform/environment.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

// A test of the POSIX rules on the file system they were made for: with
// Unix mode bits, symbolic links and names that differ in letter case alone.
// The Windows program always applies the Windows rules, on a file system
// that has none of these (and Wine makes no links).
#ifdef _WIN32
#define SKIP_WITHOUT_POSIX_FILE_SYSTEM(why) GTEST_SKIP() << "no POSIX file system: " << why
#else
#define SKIP_WITHOUT_POSIX_FILE_SYSTEM(why) static_cast<void>(0)
#endif

namespace ffmpeg_test {

namespace fs = std::filesystem;

using test_support::TempDir;

inline void write_file(const fs::path& file, const std::string& data, unsigned mode = 0644) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    fs::permissions(file, static_cast<fs::perms>(mode));
}

inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of the file itself (not a link's target), 0 if it is missing.
inline unsigned mode_of(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) return 0;
    return static_cast<unsigned>(status.permissions()) & 07777;
}

// Every path beneath `root`, relative and sorted, folders with a trailing '/'.
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_directory() && !it->is_symlink()) rel += '/';
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A ZIP archive assembled entry by entry, then read back as bytes.
class ZipBuilder {
public:
    ZipBuilder() : file_(dir_.path / "archive.zip") {
        int error = 0;
        zip_ = zip_open(file_.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!zip_) throw std::runtime_error("zip_open failed");
    }
    ~ZipBuilder() {
        if (zip_) zip_discard(zip_);
    }

    // A file with a Unix mode (type bits added unless given).
    ZipBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0100644) {
        if ((mode & 0170000) == 0) mode |= 0100000;
        const zip_int64_t index = add(name, data);
        set_unix_mode(index, mode);
        return *this;
    }
    // A file as a Windows tool would record it: no Unix mode.
    ZipBuilder& dos_file(const std::string& name, const std::string& data) {
        const zip_int64_t index = add(name, data);
        if (zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0x20) != 0) {
            throw std::runtime_error("zip_file_set_external_attributes failed");
        }
        return *this;
    }
    ZipBuilder& folder(const std::string& name) {
        const zip_int64_t index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error(std::string("zip_dir_add: ") + zip_strerror(zip_));
        set_unix_mode(index, 040755);
        return *this;
    }
    ZipBuilder& symlink(const std::string& name, const std::string& target) {
        const zip_int64_t index = add(name, target);
        set_unix_mode(index, 0120777);
        return *this;
    }
    ZipBuilder& encrypted_file(const std::string& name, const std::string& data) {
        const zip_int64_t index = add(name, data);
        set_unix_mode(index, 0100755);
        if (zip_file_set_encryption(zip_, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "geheim") != 0) {
            throw std::runtime_error(std::string("zip_file_set_encryption: ") + zip_strerror(zip_));
        }
        return *this;
    }

    std::string bytes() {
        if (zip_) {
            if (zip_get_num_entries(zip_, 0) == 0) {
                // libzip writes no file for an empty archive: the end record alone.
                zip_discard(zip_);
                zip_ = nullptr;
                return std::string("PK\x05\x06", 4) + std::string(18, '\0');
            }
            if (zip_close(zip_) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(zip_));
            zip_ = nullptr;
        }
        return read_file(file_);
    }

private:
    zip_int64_t add(const std::string& name, const std::string& data) {
        data_.push_back(std::make_unique<std::string>(data));
        zip_source_t* source = zip_source_buffer(zip_, data_.back()->data(), data_.back()->size(), 0);
        if (!source) throw std::runtime_error("zip_source_buffer failed");
        const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(zip_));
        }
        return index;
    }
    void set_unix_mode(zip_int64_t index, unsigned mode) {
        if (zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(mode) << 16) != 0) {
            throw std::runtime_error("zip_file_set_external_attributes failed");
        }
    }

    TempDir dir_;
    fs::path file_;
    zip_t* zip_ = nullptr;
    std::vector<std::unique_ptr<std::string>> data_;
};

// PATH as a plain value, with the rules of either platform.
class FakeEnvironment final : public ffmpeg::Environment {
public:
    std::optional<std::string> path;
    std::optional<std::string> pathext;
    fs::path current_dir;
    bool windows = false;
    int set_calls = 0;

    platform::SearchEnvironment search_environment() const override {
        platform::SearchEnvironment env;
        env.path = path;
        env.pathext = pathext;
        env.current_dir = current_dir;
        env.windows = windows;
        env.search_current_dir = windows;
        return env;
    }
    void set_path(const std::string& value) override {
        path = value;
        ++set_calls;
    }
};

// Restores the process's PATH when the test ends.
class PathGuard {
public:
    PathGuard() : saved_(platform::get_environment("PATH")) {}
    ~PathGuard() {
        if (saved_) platform::set_environment("PATH", *saved_);
        else platform::unset_environment("PATH");
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::optional<std::string> saved_;
};

// Records what provisioning did to its dialog, one line per call.
class RecordingUi final : public ffmpeg::ProgressUi {
public:
    std::vector<std::string> calls;
    bool shown = false;

    void show(const std::string& title, const std::string& message, int range) override {
        shown = true;
        calls.push_back("show " + title + " | " + message + " | " + std::to_string(range));
    }
    void pulse() override { calls.push_back("pulse"); }
    void update(int value, const std::optional<std::string>& message) override {
        calls.push_back("update " + std::to_string(value) + (message ? " " + *message : std::string(" (kept)")));
    }
    void destroy() override { calls.push_back("destroy"); }

    // Shown at some point and destroyed as the very last call.
    bool destroyed_last() const { return shown && !calls.empty() && calls.back() == "destroy"; }
};

}  // namespace ffmpeg_test
