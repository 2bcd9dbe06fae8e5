#pragma once

// Files by path on every system: wide names on Windows, no descriptor left
// to a child elsewhere, the hidden attribute Windows needs for a name that
// starts with a dot, renames that tell the system's real reason, and files
// replaced whole. One writer at a time: locked_file.h.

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

// Writes `bytes` to a new file beside `path`, flushes it to the disk and
// renames it over `path`, so a crash leaves either the old or the new file whole.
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
