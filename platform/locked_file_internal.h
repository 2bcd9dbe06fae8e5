#pragma once

// What locked_file.cpp shares with its system's half (locked_file_posix.cpp,
// locked_file_win.cpp); not for other callers.

#include "platform/locked_file.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

// Held while this exists, its time refreshed on a thread of its own.
class LockedFile::LockFile {
public:
    LockFile(std::filesystem::path path, std::string text, std::chrono::milliseconds heartbeat);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    void beat(std::chrono::milliseconds heartbeat);

    std::filesystem::path _path;
    std::string _text;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _thread;
};

namespace lock_detail {

// The system's side of a lock file, in its half.
std::string host_name();
unsigned long long own_pid();
// When the process started, as the system tells it; empty when it cannot be told.
std::string process_start(unsigned long long pid);
bool process_alive(unsigned long long pid, const std::string& start);
// Makes the file with `text` only if no file has the name.
std::error_code create_exclusive(const std::filesystem::path& path, const std::string& text);
// Sets the file's time to now.
void touch(const std::filesystem::path& path);
std::error_code move_aside(const std::filesystem::path& from, const std::filesystem::path& to);
// Back under its name unless another file has it by now.
void put_back(const std::filesystem::path& from, const std::filesystem::path& to);

// The second guard: made, held by another window, or failed with `error`.
// Where the system refused its lock as well, a failure that is none of the
// common faults (no space, no permission …) is that locks do not work here.
std::unique_ptr<LockedFile::LockFile> second_guard(const std::filesystem::path& path, const LockOptions& options,
                                                   bool system_refused, bool& held, std::error_code& error);

}  // namespace lock_detail

}  // namespace platform
