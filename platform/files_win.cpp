// Files by path on Windows: wide names, handles the C library cannot open
// (hidden files), MoveFileExW waiting out a scanner, FlushFileBuffers.
#include "platform/files.h"

#include "platform/file_errors.h"
#include "platform/files_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// Must run right after the failed call, before another one changes the thread's last error. The
// generic category is the one std::errc values belong to, which begin needs when it compares with
// file_exists.
std::error_code last_error() { return {errno_of_windows_error(GetLastError()), std::generic_category()}; }

// _wfopen's "wb" asks for CREATE_ALWAYS, which Windows refuses on an existing
// hidden file unless the call names the same attributes. Opening it as it is
// and cutting it to nothing has no such rule.
HANDLE create_handle(const std::filesystem::path& path, DWORD access, bool exclusive) {
    // Sharing all three rights lets other programs read, write, rename or delete the file while
    // this handle is open.
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           exclusive ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    // SetEndOfFile cuts at the file pointer, which is 0 on a fresh handle, so the whole old
    // content goes. GENERIC_WRITE is a bit of its own and does not contain FILE_APPEND_DATA, so
    // the test spares only files opened to append.
    if (!exclusive && !(access & FILE_APPEND_DATA) && !SetEndOfFile(h)) {
        // CloseHandle may change the last error, and the callers read it to learn why the open
        // failed.
        const DWORD code = GetLastError();
        CloseHandle(h);
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

File open_for_writing(const std::filesystem::path& path, bool append) {
    HANDLE h = create_handle(path, append ? FILE_APPEND_DATA : GENERIC_WRITE, false);
    if (h == INVALID_HANDLE_VALUE) {
        // CreateFileW leaves errno alone, yet open_file promises the reason there.
        errno = errno_of_windows_error(GetLastError());
        return nullptr;
    }
    // On success the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
    // Each failure therefore closes only the outermost owner: CloseHandle before this step, _close
    // after it.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    File f(_fdopen(fd, append ? "ab" : "wb"));
    if (!f) _close(fd);
    return f;
}

// Whether another handle keeps the file open without letting it be deleted,
// which is what makes MoveFileExW refuse to replace it.
bool held_open(const std::filesystem::path& path) {
    // Asking for DELETE access alone touches no content, but fails with a sharing violation when
    // another handle was opened without FILE_SHARE_DELETE. Any other failure, such as a missing
    // file or lacking permission, counts as not held, so retry_while_held does not wait for it.
    HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

// MoveFileExW with `flags`, waiting while another program holds either file.
unsigned long move_file(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
    return retry_while_held(
        [&]() -> unsigned long { return MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : GetLastError(); },
        [&] { return held_open(to); }, [](std::chrono::milliseconds ms) { Sleep(static_cast<DWORD>(ms.count())); });
}

HANDLE handle(files_detail::Native file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

File open_file(const std::filesystem::path& path, FileMode mode) {
    File f = mode == FileMode::read ? File(::_wfopen(path.c_str(), L"rb"))
                                    : open_for_writing(path, mode == FileMode::append);
    if (f && mode != FileMode::read) std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

void hide_file(const std::filesystem::path& path) {
    // SetFileAttributesW replaces the whole set, so the present bits are read and kept: read-only
    // and archive, 0x21, become 0x23.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
}

std::error_code flush_to_disk(const std::filesystem::path& path) {
    // FlushFileBuffers needs a handle with write access; OPEN_EXISTING keeps a missing file an
    // error instead of making an empty one.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
    std::error_code ec;
    if (!FlushFileBuffers(h)) ec = {static_cast<int>(GetLastError()), std::system_category()};
    CloseHandle(h);
    return ec;
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through makes the call return only once the move is on the disk, which is why
    // sync_folder has nothing to do here. Without MOVEFILE_COPY_ALLOWED, a move to another volume
    // fails rather than turning into a copy.
    const unsigned long error = move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (error != 0) return {static_cast<int>(error), std::system_category()};
    return {};
}

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    const unsigned long error = move_file(from, to, MOVEFILE_WRITE_THROUGH);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
    if (error != 0) return {static_cast<int>(error), std::system_category()};
    return {};
}

NameCase name_case(const std::filesystem::path&) { return NameCase::folded; }

namespace files_detail {

Native create_for_writing(const std::filesystem::path& path, bool exclusive, unsigned, std::error_code& error) {
    HANDLE h = create_handle(path, GENERIC_WRITE, exclusive);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        return kNoFile;
    }
    return reinterpret_cast<Native>(h);
}

std::error_code write_all(Native file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so the size is capped before the cast. 2,500,000 bytes
        // go out as 1,048,576, again 1,048,576, then 402,848, if each call takes all it is given.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(handle(file), bytes.data(), want, &written, nullptr)) return last_error();
        bytes.remove_prefix(written);
    }
    return {};
}

std::error_code sync(Native file) {
    if (!FlushFileBuffers(handle(file))) return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

std::error_code close(Native file) {
    if (!CloseHandle(handle(file))) return last_error();
    return {};
}

void sync_folder(const std::filesystem::path&) {}

}  // namespace files_detail

}  // namespace platform
