#include "platform/file_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

// ffmpeg says what the C library says, after the file's name; only at the end.
TEST(FileFaults, AnotherProgramsErrorLineNamesItsFault) {
    const struct {
        std::string line;
        FileFault fault;
    } cases[] = {
        {"file:/tmp/a.out: " + std::generic_category().message(ENOSPC), FileFault::no_space},
        {"/x/y.m4a: " + std::generic_category().message(EACCES), FileFault::permission},
        {"pipe:0: Invalid data found when processing input", FileFault::other},
        {std::generic_category().message(ENOSPC) + " (Folge 3)", FileFault::other},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::error_line_fault(c.line), c.fault) << c.line;
}

}  // namespace
