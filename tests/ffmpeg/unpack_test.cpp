// Unpacking an archive into a folder: each entry replaced whole through the
// platform's one writer.
#include "ffmpeg/unpack.h"
#include "tests/ffmpeg/helpers.h"
#include "text/path.h"
#ifdef _WIN32
#include "tests/platform/windows_helpers.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace ffmpeg_test;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(text::path_to_utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// An entry named as another's temporary file would be keeps its own bytes,
// the file there is replaced, and nothing is left beside them.
TEST(Unpack, EachEntryReplacesItsFileWholeAndLeavesNothingBeside) {
    TempDir dir;
    write_file(dir.path / "bin" / "ffmpeg", "alt");
    ffmpeg::unpack_zip(
        ZipBuilder().file("bin/ffmpeg.new", "daneben").file("bin/ffmpeg", "neu", 0100755).bytes(), dir.path, false);
    EXPECT_EQ(read_file(dir.path / "bin" / "ffmpeg"), "neu");
    EXPECT_EQ(read_file(dir.path / "bin" / "ffmpeg.new"), "daneben");
    EXPECT_EQ(names_in(dir.path / "bin"), (std::vector<std::string>{"ffmpeg", "ffmpeg.new"}));
#ifndef _WIN32
    EXPECT_EQ(mode_of(dir.path / "bin" / "ffmpeg") & 0100, 0100u) << "the executable bit is kept";
#endif
}

#ifdef _WIN32
// A scanner that opens the file for a moment, as it does a new ffmpeg.exe,
// does not fail the first start: the rename waits until it lets go.
TEST(UnpackOnWindows, AFileAScannerHoldsIsReplacedOnceItLetsGo) {
    TempDir dir;
    const fs::path target = dir.path / "ffmpeg.exe";
    write_file(target, "alt");
    {
        windows_test::HeldFile held(target);
        ASSERT_TRUE(held.held());
        held.release_after(300ms);
        EXPECT_NO_THROW(ffmpeg::unpack_zip(ZipBuilder().file("ffmpeg.exe", "neu", 0100755).bytes(), dir.path, true));
    }
    EXPECT_EQ(read_file(target), "neu");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"ffmpeg.exe"});
}
#endif

}  // namespace
