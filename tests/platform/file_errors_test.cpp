#include "platform/file_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::FileFault;

// The C library's numbers mean the same everywhere; the system's own ones
// are errno elsewhere and Windows error numbers there.
TEST(FileFaults, AreToldApartUnderBothRuleSets) {
    struct Case {
        std::error_code ec;
        bool windows;
        FileFault fault;
    };
    const std::error_category& generic = std::generic_category();
    const std::error_category& system = std::system_category();
    const Case cases[] = {
        {{ENOSPC, generic}, false, FileFault::no_space},
        {{ENOSPC, generic}, true, FileFault::no_space},
        {{EACCES, generic}, true, FileFault::permission},
        {{EPERM, generic}, false, FileFault::permission},
        {{EROFS, generic}, false, FileFault::read_only},
        {{ENAMETOOLONG, generic}, false, FileFault::name_too_long},
        {{EBUSY, generic}, false, FileFault::in_use},
        {{EIO, generic}, false, FileFault::other},
        {{ENOSPC, system}, false, FileFault::no_space},
        {{112, system}, true, FileFault::no_space},   // ERROR_DISK_FULL
        {{39, system}, true, FileFault::no_space},    // ERROR_HANDLE_DISK_FULL
        {{5, system}, true, FileFault::permission},   // ERROR_ACCESS_DENIED
        {{19, system}, true, FileFault::read_only},   // ERROR_WRITE_PROTECT
        {{206, system}, true, FileFault::name_too_long},  // ERROR_FILENAME_EXCED_RANGE
        {{1295, system}, true, FileFault::quota},     // ERROR_DISK_QUOTA_EXCEEDED
        {{32, system}, true, FileFault::in_use},      // ERROR_SHARING_VIOLATION
        {{33, system}, true, FileFault::in_use},      // ERROR_LOCK_VIOLATION
        {{28, system}, true, FileFault::other},       // ENOSPC's number means something else there
        {{5, system}, false, FileFault::other},       // ... and EIO here
        {{}, false, FileFault::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::file_fault(c.ec, c.windows), c.fault)
            << c.ec.category().name() << " " << c.ec.value() << (c.windows ? " (Windows)" : "");
}

TEST(FileFaults, ReadInGermanWithTheSystemsTextKept) {
    const std::error_code full(ENOSPC, std::generic_category());
    EXPECT_EQ(platform::file_error_text(full), "Auf dem Laufwerk ist kein Platz mehr (" + full.message() + ")");
    EXPECT_EQ(platform::errno_text(EACCES),
              "Keine Berechtigung (" + std::generic_category().message(EACCES) + ")");
    // An uncommon fault is German too, the system's text kept; a failure
    // that left errno at 0 shows no "Success".
    EXPECT_EQ(platform::errno_text(EIO),
              "Das Dateisystem meldet einen Fehler (" + std::generic_category().message(EIO) + ")");
    EXPECT_EQ(platform::file_error_text(std::error_code(9999, std::system_category())),
              "Das Dateisystem meldet einen Fehler (" + std::system_category().message(9999) + ")");
    EXPECT_EQ(platform::errno_text(0), "Das Dateisystem meldet einen Fehler");
    for (FileFault f : {FileFault::no_space, FileFault::permission, FileFault::read_only, FileFault::name_too_long,
                        FileFault::quota, FileFault::in_use})
        EXPECT_FALSE(platform::fault_sentence(f).empty());
}

// ffmpeg says what the C library says, after the file's name.
TEST(FileFaults, AnotherProgramsErrorLineIsExplained) {
    const std::string full = std::generic_category().message(ENOSPC);
    EXPECT_EQ(platform::explain_error_line("file:/tmp/a.out: " + full),
              "Auf dem Laufwerk ist kein Platz mehr (file:/tmp/a.out: " + full + ")");
    EXPECT_EQ(platform::explain_error_line("pipe:0: Invalid data found when processing input"),
              "pipe:0: Invalid data found when processing input");
    // Only at the end: a title that happens to hold the words changes nothing.
    EXPECT_EQ(platform::explain_error_line(full + " (Folge 3)"), full + " (Folge 3)");
}

}  // namespace
