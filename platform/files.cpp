/*
 * Replaces files whole and decides how long a blocked Windows rename is worth repeating, while the
 * system's own calls sit behind files_detail and rename_file. A FileReplacement goes through
 * begin, then write as often as needed, then commit, which syncs, closes and renames in that
 * order. _file and _temp record what still has to be closed and removed, so discard works at each
 * stage and the destructor can rely on it. retry_while_held touches no file itself: the attempt,
 * the test for a holder and the pause come in as callbacks.
 */
#include "platform/files.h"

#include "platform/files_internal.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

namespace platform {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

namespace {

// Windows' numbers for the faults worth waiting out.
constexpr unsigned long kAccessDenied = 5;      // ERROR_ACCESS_DENIED
constexpr unsigned long kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr unsigned long kLockViolation = 33;     // ERROR_LOCK_VIOLATION

// About two seconds in all: a scanner or a sync client lets go of a new file
// within that, a program that keeps it open does not.
constexpr std::chrono::milliseconds kRenamePauses[] = {std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
                                                       std::chrono::milliseconds(200), std::chrono::milliseconds(300),
                                                       std::chrono::milliseconds(400), std::chrono::milliseconds(450),
                                                       std::chrono::milliseconds(500)};

}  // namespace

unsigned long retry_while_held(const std::function<unsigned long()>& attempt, const std::function<bool()>& target_held,
                               const Pause& pause) {
    // "Access denied" can also come from plain permissions, so only that number needs target_held;
    // the short circuit spares the probe for the other two.
    auto held = [&](unsigned long error) {
        return error == kSharingViolation || error == kLockViolation || (error == kAccessDenied && target_held());
    };
    unsigned long error = attempt();
    // Seven pauses allow at most eight attempts: 50 + 100 + 200 + 300 + 400 + 450 + 500 ms make
    // 2000 ms. The result is tested before each pause, so success or an error that waiting cannot
    // cure returns at once.
    for (const std::chrono::milliseconds wait : kRenamePauses) {
        if (error == 0 || !held(error)) return error;
        pause(wait);
        error = attempt();
    }
    // Told as what it is: "access denied" would send the user to the permissions.
    if (error == kAccessDenied && target_held()) return kSharingViolation;
    return error;
}

// ---------------------------------------------------------------- a file replaced whole

std::optional<FileReplacement> FileReplacement::begin(const fs::path& path, const ReplaceOptions& options,
                                                      std::error_code& error) {
    error.clear();
    if (options.temp == ReplaceOptions::Temp::beside) {
        // One name for the new file: a crash leaves at most this one, which the next write takes over.
        fs::path temp = path;
        // += lengthens the name itself, where / would add a level: "a/b.txt" becomes
        // "a/b.txt.new", in the same folder as the target.
        temp += ".new";
        const files_detail::Native file = files_detail::create_for_writing(temp, false, options.permissions, error);
        if (file == files_detail::kNoFile) return std::nullopt;
        return FileReplacement(path, temp, file, options.hidden);
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        // %08x pads with zeros, so 0x1f and 0xab give "0000001f000000ab": 16 digits, and the
        // terminator fills the 17th byte.
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        const fs::path temp = path.parent_path() / (".sendefang-" + std::string(suffix) + ".part");
        const files_detail::Native file = files_detail::create_for_writing(temp, true, options.permissions, error);
        if (file != files_detail::kNoFile) return FileReplacement(path, temp, file, options.hidden);
        // Only a taken name is worth another draw.
        if (error != std::errc::file_exists) break;
    }
    return std::nullopt;
}

FileReplacement::FileReplacement(fs::path path, fs::path temp, std::intptr_t file, bool hidden)
    : _path(std::move(path)), _temp(std::move(temp)), _file(file), _hidden(hidden) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : _path(std::move(other._path)), _temp(std::move(other._temp)), _file(other._file), _hidden(other._hidden) {
    // The number was merely copied, so without this both objects would close the same file.
    other._file = files_detail::kNoFile;
    other._temp.clear();
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
    if (_file != files_detail::kNoFile) files_detail::close(_file);
    _file = files_detail::kNoFile;
    if (!_temp.empty()) remove_quietly(_temp);
    _temp.clear();
}

std::error_code FileReplacement::write(std::string_view bytes) {
    if (_file == files_detail::kNoFile) return std::make_error_code(std::errc::bad_file_descriptor);
    return files_detail::write_all(_file, bytes);
}

std::error_code FileReplacement::commit() {
    if (_file == files_detail::kNoFile) return std::make_error_code(std::errc::bad_file_descriptor);
    // The sync has to precede the rename, and the close happens even when the sync failed; the
    // earlier error is the one reported.
    std::error_code ec = files_detail::sync(_file);
    const std::error_code closed = files_detail::close(_file);
    _file = files_detail::kNoFile;
    if (!ec) ec = closed;
    if (!ec) {
        // Hidden before the rename, so the file is not visible under its final name for a moment.
        if (_hidden) hide_file(_temp);
        ec = rename_file(_temp, _path);
    }
    if (ec) {
        discard();
        return ec;
    }
    // The temporary name now belongs to nobody; kept, it would let the destructor remove a ".new"
    // file that a later write had made.
    _temp.clear();
    // A bare "a.txt" has an empty parent path, which names no folder to open.
    files_detail::sync_folder(_path.has_parent_path() ? _path.parent_path() : fs::path("."));
    return {};
}

std::error_code write_file_atomically(const fs::path& path, std::string_view bytes, bool hidden) {
    std::error_code ec;
    std::optional<FileReplacement> file = FileReplacement::begin(path, {.hidden = hidden}, ec);
    if (!file) return ec;
    ec = file->write(bytes);
    if (ec) return ec;
    return file->commit();
}

}  // namespace platform
