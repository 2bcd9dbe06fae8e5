#pragma once

#include "tests/support/temp_dir.h"
#include "text/path.h"

// What the Windows tests share: the probe program beside the test program,
// a temporary folder whose name needs UTF-16, UTF-8 paths, a file held open.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace windows_test {

namespace fs = std::filesystem;

inline fs::path from_utf8(const std::string& utf8) { return text::path_from_utf8(utf8); }
inline std::string to_utf8(const fs::path& path) { return text::path_to_utf8(path); }

inline fs::path own_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
        if (n < buffer.size()) return fs::path(buffer.substr(0, n)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

// child_probe.exe, built beside the test program.
inline fs::path probe() { return own_folder() / "child_probe.exe"; }

// Umlauts, an emoji (a surrogate pair in UTF-16) and CJK: no ANSI code page holds them all.
inline const std::string kUnicodeName = "Prüfung – 😀 中文";

// Named with kUnicodeName, which no ANSI code page holds.
struct TempDir : test_support::TempDir {
    TempDir() : test_support::TempDir("sendefang " + kUnicodeName) {}
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The target open in another handle that does not share deletion, as a
// scanner or OneDrive opens a new file; let go of after `hold`, or never.
class HeldFile {
public:
    explicit HeldFile(const fs::path& file) {
        handle_ = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~HeldFile() {
        if (releaser_.joinable()) releaser_.join();
        release();
    }
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release_after(std::chrono::milliseconds hold) {
        releaser_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            release();
        });
    }

private:
    void release() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    HANDLE handle_;
    std::thread releaser_;
};

}  // namespace windows_test
