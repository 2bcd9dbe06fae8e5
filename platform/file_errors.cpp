/*
 * Turns system error numbers, or a line of text ending in an error message, into a FileFault.
 * errno_fault is the shared table: Windows numbers are translated to errno first, and
 * error_line_fault looks for the errno whose message ends the line. What matches nothing becomes
 * other.
 */
#include "platform/file_errors.h"

#include <array>
#include <cerrno>
#include <string>

namespace platform {

namespace {

// The C library's numbers; MinGW's runtime lacks a few of them.
FileFault errno_fault(int error) {
    switch (error) {
        case ENOSPC: return FileFault::no_space;
        case EACCES:
        case EPERM: return FileFault::permission;
        case EROFS: return FileFault::read_only;
        case ENAMETOOLONG: return FileFault::name_too_long;
#ifdef EDQUOT
        case EDQUOT: return FileFault::quota;
#endif
#ifdef ETXTBSY
        case ETXTBSY: return FileFault::in_use;
#endif
        case EBUSY: return FileFault::in_use;
        default: return FileFault::other;
    }
}

// Windows' own error numbers, through the C library's (MinGW has no EDQUOT).
FileFault windows_fault(int error) {
    // Caught before the translation, because errno_of_windows_error has no case for it and would
    // make it EIO, hence other.
    if (error == 1295) return FileFault::quota;  // ERROR_DISK_QUOTA_EXCEEDED
    return errno_fault(errno_of_windows_error(static_cast<unsigned long>(error)));
}

}  // namespace

// Finer than FileFault: ENOENT, EXDEV and EEXIST are kept apart here, though errno_fault reads
// them all as other. A number without a case becomes EIO.
int errno_of_windows_error(unsigned long error) {
    switch (error) {
        case 2:      // ERROR_FILE_NOT_FOUND
        case 3:      // ERROR_PATH_NOT_FOUND
        case 161: return ENOENT;  // ERROR_BAD_PATHNAME
        case 5: return EACCES;    // ERROR_ACCESS_DENIED
        case 17: return EXDEV;    // ERROR_NOT_SAME_DEVICE
        case 19: return EROFS;    // ERROR_WRITE_PROTECT
        case 32:     // ERROR_SHARING_VIOLATION
        case 33: return EBUSY;    // ERROR_LOCK_VIOLATION
        case 39:     // ERROR_HANDLE_DISK_FULL
        case 112: return ENOSPC;  // ERROR_DISK_FULL
        case 80:     // ERROR_FILE_EXISTS
        case 183: return EEXIST;  // ERROR_ALREADY_EXISTS
        case 123: return EINVAL;  // ERROR_INVALID_NAME
        case 145: return ENOTEMPTY;  // ERROR_DIR_NOT_EMPTY
        case 206: return ENAMETOOLONG;  // ERROR_FILENAME_EXCED_RANGE
        default: return EIO;
    }
}

FileFault file_fault(const std::error_code& ec, bool windows) {
    if (!ec) return FileFault::other;
    if (ec.category() == std::generic_category()) return errno_fault(ec.value());
    // The system category holds errno values on POSIX and Windows' own numbers on Windows, so the
    // flag picks the table: 32 with windows true becomes EBUSY, then in_use.
    if (ec.category() == std::system_category()) return windows ? windows_fault(ec.value()) : errno_fault(ec.value());
    return FileFault::other;
}

FileFault file_fault(const std::error_code& ec) {
#ifdef _WIN32
    return file_fault(ec, true);
#else
    return file_fault(ec, false);
#endif
}

FileFault error_line_fault(std::string_view line) {
    static constexpr std::array errors = {ENOSPC, EACCES, EROFS, ENAMETOOLONG,
#ifdef EDQUOT
                                          EDQUOT,
#endif
                                          EBUSY};
    for (int error : errors) {
        const std::string text = std::generic_category().message(error);
        // An empty message would match every line, so it is skipped. The message must be the very
        // end: with glibc's English texts "cp: a: No space left on device" gives no_space, but a
        // trailing newline would prevent the match.
        if (!text.empty() && line.ends_with(text)) return errno_fault(error);
    }
    return FileFault::other;
}

}  // namespace platform
