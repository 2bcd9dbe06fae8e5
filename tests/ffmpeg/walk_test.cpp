// _find_ffmpeg_in_dir: the walk through the FFmpeg folder and the PATH it leaves.
#include "ffmpeg/provision.h"

#include "helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace ffmpeg_test;

// Each test runs on its own fixture object, so the folder tree, the PATH text and the count of
// PATH writes start fresh and no test sees another's changes. The expected PATH texts are built
// from `dir`, because its location differs from run to run.
class Walk : public ::testing::Test {
protected:
    TempDir tmp;
    // Built from `tmp`, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path dir = tmp.path / "ffmpeg_bin";
    FakeEnvironment env;

    void SetUp() override {
        fs::create_directories(dir);
        env.path = "/usr/local/bin:/usr/bin";
    }
    void exe(const fs::path& folder, unsigned mode = 0755) { write_file(folder / "ffmpeg", "#!/bin/sh\n", mode); }

    // The sub-folders of `folder` in the order the file system lists them.
    static std::vector<fs::path> listed(const fs::path& folder) {
        // The order of a directory_iterator is unspecified, so a test that depends on it has to
        // ask for it here instead of assuming sorted names.
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
        return out;
    }
};

TEST_F(Walk, MissingFolderFindsNothing) {
    // A missing folder is an ordinary "not found": the call returns false, an exception would fail
    // the test, and PATH is not written.
    EXPECT_FALSE(ffmpeg::_find_ffmpeg_in_dir(tmp.path / "absent", env));
    EXPECT_EQ(env.set_calls, 0);
}

TEST_F(Walk, FolderBeforeWhatLiesInIt) {
    // The deeper program is created first, so the order of creation cannot explain why the upper
    // folder wins.
    exe(dir / "deeper");
    exe(dir);
    EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    EXPECT_EQ(env.path, "/usr/local/bin:/usr/bin:" + dir.string());
}

TEST_F(Walk, DepthFirstInListingOrder) {
    fs::create_directories(dir / "p");
    fs::create_directories(dir / "q");
    const std::vector<fs::path> order = listed(dir);
    ASSERT_EQ(order.size(), 2u);
    // Deep beneath the first listed folder, and directly in the second:
    // depth first, the deep one wins.
    exe(order[0] / "x" / "y");
    // A breadth-first walk would meet this program at depth one before the other at depth three,
    // and the PATH below would end in order[1]. Both programs lie inside sub-folders, so the
    // entries of `dir` itself stay as they were listed.
    exe(order[1]);
    EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    EXPECT_EQ(env.path, "/usr/local/bin:/usr/bin:" + (order[0] / "x" / "y").string());
}

TEST_F(Walk, OnlyAnExecutableFileCounts) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("mode bits");
    exe(dir / "a", 0644);                       // not executable
    fs::create_directories(dir / "b" / "ffmpeg");  // a folder
    write_file(dir / "c" / "ffmpeg.exe", "x", 0755);  // the Windows name
    write_file(dir / "c" / "FFmpeg", "x", 0755);      // letter case counts
    // Every entry so far is a near miss, so the walk has to go through all three folders and come
    // back with nothing.
    EXPECT_FALSE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    EXPECT_EQ(env.set_calls, 0);
    // The folder named ffmpeg does not count as the program, yet it is still searched like any
    // other folder.
    exe(dir / "b" / "ffmpeg" / "inner");
    EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    EXPECT_EQ(env.path, "/usr/local/bin:/usr/bin:" + (dir / "b" / "ffmpeg" / "inner").string());
}

TEST_F(Walk, LinksToFoldersAreNotEntered) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("symbolic links");
    TempDir outside;
    exe(outside.path);
    fs::create_directory_symlink(outside.path, dir / "link");
    // The folder behind the link does hold an executable ffmpeg, so following the link would turn
    // this result into true.
    EXPECT_FALSE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    // A link to a file is a file.
    fs::create_symlink(outside.path / "ffmpeg", dir / "ffmpeg");
    // PATH receives the folder that holds the link, not the folder its target lies in.
    EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    EXPECT_EQ(env.path, "/usr/local/bin:/usr/bin:" + dir.string());
}

TEST_F(Walk, UnreadableFolderIsPassedOver) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows folders have no mode bits that lock them";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
#endif
    fs::create_directories(dir / "locked");
    exe(dir / "locked" / "in");
    exe(dir / "open");
    // With no mode bits left the folder cannot be listed, so the program beneath it must not be
    // found, whichever of the two folders comes first.
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    // Access is given back so that the temporary tree can be deleted. The check above is an EXPECT
    // because an ASSERT would leave the test before this line.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(env.path, "/usr/local/bin:/usr/bin:" + (dir / "open").string());
}

TEST_F(Walk, PathIsExtendedOnceAndOnlyWhenTheTextIsMissing) {
    const fs::path bin = dir / "bin";
    exe(bin);
    const std::string appended = "/usr/local/bin:/usr/bin:" + bin.string();

    struct Case {
        const char* label;
        std::optional<std::string> before;
        std::optional<std::string> after;  // nullopt: not changed
    };
    // The search is for the folder's text anywhere in PATH, not for a whole entry: "<bin>-old"
    // contains "<bin>" and therefore counts as present. The reverse does not hold: `dir` is only
    // the beginning of `bin`, so `bin` is appended.
    const Case cases[] = {
        {"appended with the separator", "/usr/local/bin:/usr/bin", appended},
        {"already there", appended, std::nullopt},
        {"at the front", bin.string() + ":/usr/bin", std::nullopt},
        {"a longer path holding it as text", "/usr/bin:" + bin.string() + "-old", std::nullopt},
        {"a shorter path is not it", "/usr/bin:" + dir.string(), "/usr/bin:" + dir.string() + ":" + bin.string()},
        // No empty entry in front: it would stand for the current folder.
        {"absent PATH", std::nullopt, bin.string()},
        {"empty PATH", "", bin.string()},
    };
    for (const auto& c : cases) {
        env.path = c.before;
        // One environment serves every row, so the count must restart or it would carry over from
        // the row before.
        env.set_calls = 0;
        EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env)) << c.label;
        if (c.after) {
            EXPECT_EQ(env.path, *c.after) << c.label;
            // A second call adds nothing.
            const int calls = env.set_calls;
            EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env)) << c.label;
            EXPECT_EQ(env.set_calls, calls) << c.label;
        } else {
            // Comparing the text alone would miss a write of the same value; the count shows that
            // nothing was set.
            EXPECT_EQ(env.set_calls, 0) << c.label;
            EXPECT_EQ(env.path, c.before) << c.label;
        }
    }
}

// The flag in the environment selects the rules, not the system the test runs on: the name sought
// is ffmpeg.exe and the separator is ';'.
TEST_F(Walk, WindowsRules) {
    env.windows = true;
    env.path = "C:\\Windows";
    write_file(dir / "a" / "FFMPEG.EXE", "x");  // letter case counts
    write_file(dir / "a" / "ffmpeg", "x", 0755);
    EXPECT_FALSE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    write_file(dir / "b" / "ffmpeg.exe", "x", 0644);  // no executable bit needed
    EXPECT_TRUE(ffmpeg::_find_ffmpeg_in_dir(dir, env));
    EXPECT_EQ(env.path, "C:\\Windows;" + (dir / "b").string());
}

}  // namespace
