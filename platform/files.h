#pragma once

// Files by path on every system: wide names on Windows, no descriptor left
// to a child elsewhere, and the hidden attribute Windows needs for a name
// that starts with a dot.

#include <cstdio>
#include <filesystem>
#include <memory>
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

// Gives `from` the name `to`, replacing a file there.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
