// Files by path: writing over and appending to a hidden file (which Windows
// guards), flushing to the disk, and the errno a Windows error is told by.
#include "platform/files.h"

#include "platform/file_errors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::FileMode;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write(const platform::File& f, const std::string& text) {
    return f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
}

TEST(Files, AHiddenFileIsWrittenOverAndAppendedTo) {
    test_support::TempDir dir;
    const fs::path file = dir.path / ".sendefang-0123456789abcdef.part";
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "plain");
        ASSERT_TRUE(write(platform::open_file(file, FileMode::write), "erste Fassung, lang"));
        if (hidden) platform::hide_file(file);
        {
            const platform::File f = platform::open_file(file, FileMode::write);
            ASSERT_TRUE(f) << platform::errno_text(errno);
            ASSERT_TRUE(write(f, "neu"));
            // Unbuffered: readable before it is closed.
            EXPECT_EQ(read_all(file), "neu");
        }
        ASSERT_TRUE(write(platform::open_file(file, FileMode::append), " und mehr"));
        EXPECT_EQ(read_all(file), "neu und mehr");
        // A reader beside the writer, as the conversion reads the growing part.
        const platform::File reader = platform::open_file(file, FileMode::read);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(write(platform::open_file(file, FileMode::append), "!"));
        EXPECT_EQ(read_all(file), "neu und mehr!");
    }
    errno = 0;
    EXPECT_FALSE(platform::open_file(dir.path / "no" / "such", FileMode::write));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Files, FlushingToTheDiskNeedsTheFile) {
    test_support::TempDir dir;
    const fs::path file = dir.path / "a.out";
    ASSERT_TRUE(write(platform::open_file(file, FileMode::write), "Inhalt"));
    EXPECT_FALSE(platform::flush_to_disk(file));
    EXPECT_EQ(read_all(file), "Inhalt");
    EXPECT_TRUE(platform::flush_to_disk(dir.path / "missing.out"));
}

TEST(Files, WindowsErrorsAreToldAsTheCLibrarysNumbers) {
    const struct {
        unsigned long error;
        int expected;
    } cases[] = {{2, ENOENT},  {3, ENOENT},   {5, EACCES},        {19, EROFS}, {32, EBUSY},
                 {112, ENOSPC}, {39, ENOSPC}, {206, ENAMETOOLONG}, {1, EIO}};
    for (const auto& c : cases) EXPECT_EQ(platform::errno_of_windows_error(c.error), c.expected) << c.error;
    // So the user reads the German sentence for them.
    EXPECT_EQ(platform::errno_text(platform::errno_of_windows_error(112)).rfind("Auf dem Laufwerk ist kein Platz mehr", 0), 0u);
}

}  // namespace
