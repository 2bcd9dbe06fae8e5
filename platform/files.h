#pragma once

// Files by path on every system: wide names on Windows, no descriptor left
// to a child elsewhere, the hidden attribute Windows needs for a name that
// starts with a dot, renames that tell the system's real reason, and files
// replaced whole (FileReplacement). Each system's calls are in its own
// file, files_posix.cpp or files_win.cpp. One writer at a time: locked_file.h.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class FileMode { read, write, append };

// Binary; a file opened to write is unbuffered, so what is written is
// readable at once. Write and append also open a hidden file (Windows
// refuses to recreate one under the C library's own rules). Empty when it
// cannot be opened (errno says why).
File open_file(const std::filesystem::path& path, FileMode mode);

void remove_quietly(const std::filesystem::path& path);

// Elsewhere the leading dot of the name hides the file.
void hide_file(const std::filesystem::path& path);

// Waits until the file's bytes are on the disk, so that a power cut after a
// rename cannot leave the new name on an empty file.
std::error_code flush_to_disk(const std::filesystem::path& path);

// Gives `from` the name `to`, replacing a file there. On Windows MoveFileExW
// (the system's own reason, through the table of Windows errors), trying again
// for about two seconds while another program holds either file.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `from` the name `to` only while no file has that name (in whatever
// letter case the folder compares): an existing file stays as it is and
// std::errc::file_exists comes back. Linux renameat2 without replacing, else
// a hard link and the old name's removal, and where the file system has
// neither (some network shares), a look before the rename. Windows as
// rename_file, but without replacing.
std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// How a folder compares file names: letter for letter, or ignoring letter
// case (text/case_fold.h says which names it takes for one).
enum class NameCase { exact, folded };
// Windows always folds (NTFS, FAT, exFAT; and Wine on any folder). Elsewhere
// a new file of a unique name is made in the folder, looked for under that
// name in the other letter case and removed again; a folder where that
// cannot be done counts as exact.
NameCase name_case(const std::filesystem::path& folder);

// How a file is replaced whole.
struct ReplaceOptions {
    // Hidden on Windows (a name with a leading dot).
    bool hidden = false;
    // A new file's mode bits elsewhere, less the umask.
    unsigned permissions = 0666;
    // Where the bytes go first: `path` with ".new", which a crash leaves for
    // the next write to take over; or a name of its own in the folder
    // (".sendefang-….part"), made only where no file has it, for a folder
    // that many names from elsewhere are written into (an archive's entries).
    enum class Temp { beside, unique } temp = Temp::beside;
};

// The one way a file is replaced: the bytes go to a new file beside `path`,
// which commit() flushes to the disk and renames over `path` (rename_file,
// waiting out a scanner), so a crash leaves either the old or the new file
// whole. Dropped before commit(), the new file is removed.
class FileReplacement {
public:
    // Empty with `error` set when the new file cannot be made.
    static std::optional<FileReplacement> begin(const std::filesystem::path& path, const ReplaceOptions& options,
                                                std::error_code& error);
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    std::error_code write(std::string_view bytes);
    // Once; after a failure the new file is gone and `path` as it was.
    std::error_code commit();

private:
    FileReplacement(std::filesystem::path path, std::filesystem::path temp, std::intptr_t file, bool hidden);
    void discard();

    std::filesystem::path _path;
    std::filesystem::path _temp;
    std::intptr_t _file;
    bool _hidden;
};

// A FileReplacement of `bytes` at once.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool hidden);

// The rule rename_file follows on Windows, apart from the system so that it is
// tested everywhere. `attempt` returns a Windows error number (0: done). A
// sharing or lock violation, or "access denied" while `target_held` says
// another program has the target open, is tried again after a pause, until
// the pauses reach about two seconds. Returns the last attempt's number; an
// "access denied" for a held target comes back as the sharing violation it is.
using Pause = std::function<void(std::chrono::milliseconds)>;
unsigned long retry_while_held(const std::function<unsigned long()>& attempt, const std::function<bool()>& target_held,
                               const Pause& pause);

}  // namespace platform
