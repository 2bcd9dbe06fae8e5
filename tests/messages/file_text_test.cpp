#include "messages/file_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::FileFault;

TEST(FileText, ReadInGermanWithTheSystemsTextKept) {
    const std::error_code full(ENOSPC, std::generic_category());
    EXPECT_EQ(messages::file_error_text(full), "Auf dem Laufwerk ist kein Platz mehr (" + full.message() + ")");
    EXPECT_EQ(messages::errno_text(EACCES),
              "Keine Berechtigung (" + std::generic_category().message(EACCES) + ")");
    // An uncommon fault is German too, the system's text kept; a failure
    // that left errno at 0 shows no "Success".
    EXPECT_EQ(messages::errno_text(EIO),
              "Das Dateisystem meldet einen Fehler (" + std::generic_category().message(EIO) + ")");
    EXPECT_EQ(messages::file_error_text(std::error_code(9999, std::system_category())),
              "Das Dateisystem meldet einen Fehler (" + std::system_category().message(9999) + ")");
    EXPECT_EQ(messages::errno_text(0), "Das Dateisystem meldet einen Fehler");
    for (FileFault f : {FileFault::no_space, FileFault::permission, FileFault::read_only, FileFault::name_too_long,
                        FileFault::quota, FileFault::in_use})
        EXPECT_FALSE(messages::fault_sentence(f).empty());
}

// ffmpeg says what the C library says, after the file's name.
TEST(FileText, AnotherProgramsErrorLineIsExplained) {
    const std::string full = std::generic_category().message(ENOSPC);
    EXPECT_EQ(messages::explain_error_line("file:/tmp/a.out: " + full),
              "Auf dem Laufwerk ist kein Platz mehr (file:/tmp/a.out: " + full + ")");
    EXPECT_EQ(messages::explain_error_line("pipe:0: Invalid data found when processing input"),
              "pipe:0: Invalid data found when processing input");
    // Only at the end: a title that happens to hold the words changes nothing.
    EXPECT_EQ(messages::explain_error_line(full + " (Folge 3)"), full + " (Folge 3)");
}

}  // namespace
