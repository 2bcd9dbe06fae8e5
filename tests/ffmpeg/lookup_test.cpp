// The executable lookup under both rule sets, over one small folder tree.
#include "platform/executable_lookup.h"

#include "helpers.h"
#include "text/path.h"

#include <gtest/gtest.h>

namespace {

using namespace ffmpeg_test;

// One row of the tables below. `{}` leaves PATHEXT unset, while "" sets it to an empty text; the
// same difference holds for PATH between std::nullopt and "", and both tables test the two apart.
struct LookupCase {
    const char* label;
    std::optional<std::string> path;  // folder names relative to the tree, joined as given
    std::optional<std::string> pathext;
    bool search_current_dir;
    const char* expected;  // relative to the tree; nullptr: not found
    // The default lets the rows of the first two tables leave this value out.
    bool programs_only = false;
};

// GoogleTest builds the fixture anew for each test, so the trees of two tests cannot mix and each
// test writes the files it needs.
class Lookup : public ::testing::Test {
protected:
    TempDir tmp;
    // Must stay below `tmp`: members are initialised in the order they are declared, and this one
    // reads the folder's path.
    fs::path t = tmp.path;

    // PATH text with every "@" replaced by the tree's path.
    std::optional<std::string> expand(const std::optional<std::string>& text) const {
        // An absent PATH stays absent and does not turn into an empty one, so the "absent PATH"
        // rows test what they say.
        if (!text) return std::nullopt;
        std::string out;
        for (char c : *text) {
            // With the tree at /tmp/x, "@/plain:@/exec1" becomes "/tmp/x/plain:/tmp/x/exec1". The
            // loop reads the row's text and not the result, so an "@" inside the tree's own path
            // is not expanded again.
            if (c == '@') out += t.string();
            else out += c;
        }
        return out;
    }

    // Looks up "ffmpeg" for one row. The rule set, the folders and the current folder all travel
    // in the SearchEnvironment, so Windows rules can be tried on a POSIX host without touching the
    // process's PATH.
    void check(const LookupCase& c, bool windows, const fs::path& current_dir) {
        platform::SearchEnvironment env;
        env.path = expand(c.path);
        env.pathext = c.pathext;
        env.current_dir = current_dir;
        env.windows = windows;
        env.search_current_dir = c.search_current_dir;
        env.programs_only = c.programs_only;
        const auto found = platform::find_executable("ffmpeg", env);
        if (c.expected == nullptr) {
            // The message is built when the expectation fails, that is when `found` holds a path,
            // so reading it there is valid.
            EXPECT_FALSE(found.has_value()) << c.label << ": found " << found->string();
        } else {
            // A failed ASSERT leaves this function and not the test, so the loop of the caller
            // goes on with the next row.
            ASSERT_TRUE(found.has_value()) << c.label;
            // lexically_relative works on the text alone and follows no links: the row for a link
            // expects "linked/ffmpeg" and not the target in exec2. generic_string gives forward
            // slashes, as the rows are written.
            EXPECT_EQ(found->lexically_relative(t).generic_string(), c.expected) << c.label;
        }
    }
};

TEST_F(Lookup, PosixRules) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("mode bits and symbolic links");
    write_file(t / "plain/ffmpeg", "x", 0644);          // not executable
    write_file(t / "exec1/ffmpeg", "x", 0755);
    write_file(t / "exec2/ffmpeg", "x", 0700);
    fs::create_directories(t / "folder/ffmpeg");        // a folder, however executable
    fs::create_directories(t / "linked");
    // The target exists and its owner may execute it, so the link counts as an executable.
    fs::create_symlink(t / "exec2/ffmpeg", t / "linked/ffmpeg");
    fs::create_directories(t / "broken");
    fs::create_symlink(t / "nowhere", t / "broken/ffmpeg");
    // A lookup that took an empty PATH entry for the current folder would find this file; the rows
    // with "::" expect that it does not.
    write_file(t / "cwd/ffmpeg", "x", 0755);            // the current folder
    // Reached by the entry "rel" when it is joined to env.current_dir, whatever folder the test
    // process runs in.
    write_file(t / "cwd/rel/ffmpeg", "x", 0755);
    write_file(t / "winonly/ffmpeg.exe", "x", 0755);

    // Under these rules search_current_dir changes nothing: the row that sets it still expects no
    // result although cwd/ffmpeg is executable. In the last row ";" does not split, so
    // "@/plain;@/exec1" is a single entry that names no folder.
    const LookupCase cases[] = {
        {"first executable in PATH order", "@/plain:@/exec1:@/exec2", {}, false, "exec1/ffmpeg"},
        {"order decides", "@/exec2:@/exec1", {}, false, "exec2/ffmpeg"},
        {"non-executable file is skipped", "@/plain", {}, false, nullptr},
        {"folder named ffmpeg is skipped", "@/folder:@/exec2", {}, false, "exec2/ffmpeg"},
        {"link to an executable counts", "@/linked", {}, false, "linked/ffmpeg"},
        {"broken link is skipped", "@/broken:@/exec1", {}, false, "exec1/ffmpeg"},
        {"trailing slash", "@/exec1/", {}, false, "exec1/ffmpeg"},
        {"absent PATH", std::nullopt, {}, false, nullptr},
        {"empty PATH", "", {}, false, nullptr},
        {"empty entries do not mean the current folder", "::", {}, false, nullptr},
        {"empty entry between folders", "@/plain::@/exec2", {}, false, "exec2/ffmpeg"},
        {"relative entry against the current folder", "rel", {}, false, "cwd/rel/ffmpeg"},
        {"the current folder is not searched", "@/plain", {}, true, nullptr},
        {"no extensions", "@/winonly", {}, false, nullptr},
        {"Windows separator is part of the name", "@/plain;@/exec1", {}, false, nullptr},
    };
    for (const auto& c : cases) check(c, false, t / "cwd");
}

TEST_F(Lookup, WindowsRules) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("its folders hold names that differ in letter case alone");
    // No executable bits: Windows has none.
    write_file(t / "cwd/ffmpeg.EXE", "x");
    write_file(t / "one/ffmpeg.EXE", "x");
    write_file(t / "two/ffmpeg.COM", "x");
    write_file(t / "two/ffmpeg.EXE", "x");
    write_file(t / "bat/ffmpeg.BAT", "x");
    write_file(t / "js/ffmpeg.JS", "x");
    // The file is spelt as the row's PATHEXT ".exe"; where the file system tells case apart,
    // ".EXE" would miss it.
    write_file(t / "lower/ffmpeg.exe", "x");
    write_file(t / "bare/ffmpeg", "x", 0755);
    // In the default order .EXE comes before .CMD, so the lookup meets this folder first and must
    // go on to ffmpeg.CMD beside it.
    fs::create_directories(t / "dirext/ffmpeg.EXE");
    write_file(t / "dirext/ffmpeg.CMD", "x");
    // Stays empty. The row "@/dup;@/DUP" therefore finds nothing if the second entry counts as a
    // repeat, and would find DUP/ffmpeg.EXE if case were compared exactly.
    fs::create_directories(t / "dup");
    write_file(t / "DUP/ffmpeg.EXE", "x");  // on Windows the same folder as "dup"
    // "cwd" holds no .BAT file. With PATHEXT ".BAT" and the current folder searched first, "@/CWD"
    // is passed over as already done and the result is empty; with the current folder left out,
    // the same entry yields this file.
    write_file(t / "CWD/ffmpeg.BAT", "x");  // on Windows the current folder again

    // Folders are the outer loop and extensions the inner one: for "@/bat;@/two" the .BAT file of
    // the first folder wins over the .COM file of the second. An empty or absent PATH ends the
    // search before the current folder is tried, although cwd/ffmpeg.EXE exists.
    const LookupCase cases[] = {
        {"current folder first", "@/one", {}, true, "cwd/ffmpeg.EXE"},
        {"current folder left out", "@/one", {}, false, "one/ffmpeg.EXE"},
        {"default PATHEXT order: .COM before .EXE", "@/two", {}, false, "two/ffmpeg.COM"},
        {"PATHEXT order", "@/two", ".EXE;.COM", false, "two/ffmpeg.EXE"},
        {"folder order before extension order", "@/bat;@/two", {}, false, "bat/ffmpeg.BAT"},
        {"only listed extensions", "@/js;@/one", ".EXE", false, "one/ffmpeg.EXE"},
        {"default PATHEXT has .JS", "@/js", {}, false, "js/ffmpeg.JS"},
        {"empty PATHEXT counts as unset", "@/js", "", false, "js/ffmpeg.JS"},
        {"extension as listed in PATHEXT", "@/lower", ".exe", false, "lower/ffmpeg.exe"},
        {"bare name needs an extension", "@/bare", {}, false, nullptr},
        {"a folder with the name is skipped", "@/dirext", {}, false, "dirext/ffmpeg.CMD"},
        {"each folder once, letter case ignored", "@/dup;@/DUP", {}, false, nullptr},
        {"trailing separator names the same folder", "@/dup;@/DUP/", {}, false, nullptr},
        {"the current folder is not searched twice", "@/CWD", ".BAT", true, nullptr},
        {"... but a different folder is", "@/CWD", ".BAT", false, "CWD/ffmpeg.BAT"},
        {"quoted entry", "\"@/one\"", {}, false, "one/ffmpeg.EXE"},
        {"empty entries are skipped", ";;@/one;", {}, false, "one/ffmpeg.EXE"},
        {"empty PATH finds nothing, not even here", "", {}, true, nullptr},
        {"absent PATH finds nothing", std::nullopt, {}, true, nullptr},
        {"POSIX separator is part of the name", "@/bat:@/one", {}, false, nullptr},
    };
    for (const auto& c : cases) check(c, true, t / "cwd");
}

// What downloads may start: a wrapper script needs a command interpreter.
TEST_F(Lookup, WindowsProgramsOnlyPassOverScripts) {
    // Extensions as the default PATHEXT spells them: this file system may tell letter case apart.
    write_file(t / "cmd/ffmpeg.CMD", "x");
    write_file(t / "bat/ffmpeg.BAT", "x");
    write_file(t / "com/ffmpeg.COM", "x");
    write_file(t / "exe/ffmpeg.EXE", "x");
    write_file(t / "cwd/ffmpeg.BAT", "x");

    // For "@/cmd;@/bat;@/exe" the two scripts are passed over and the third folder gives the
    // result. The rule narrows PATHEXT and adds nothing to it: with ".BAT;.CMD" the .EXE file
    // stays unfound. The last row has the rule off and gets the script.
    const LookupCase cases[] = {
        {"a script alone is no program", "@/cmd;@/bat", {}, false, nullptr, true},
        {"a later program is taken", "@/cmd;@/bat;@/exe", {}, false, "exe/ffmpeg.EXE", true},
        {".COM counts", "@/cmd;@/com", {}, false, "com/ffmpeg.COM", true},
        {"a script in the current folder is passed over", "@/exe", {}, true, "exe/ffmpeg.EXE", true},
        {"PATHEXT without programs", "@/exe", ".BAT;.CMD", false, nullptr, true},
        {"PATHEXT in small letters", "@/cmd;@/exe", ".cmd;.EXE", false, "exe/ffmpeg.EXE", true},
        {"without the rule the script wins", "@/cmd;@/exe", {}, false, "cmd/ffmpeg.CMD", false},
    };
    for (const auto& c : cases) check(c, true, t / "cwd");
}

TEST_F(Lookup, NamesWithSeparatorsAreNotLookedUp) {
    write_file(t / "sub/ffmpeg", "x", 0755);
    write_file(t / "sub/ffmpeg.EXE", "x");
    platform::SearchEnvironment env;
    // Joined to this entry, "sub/ffmpeg" would name an existing executable, so it is the separator
    // in the name that makes the lookup refuse.
    env.path = t.string();
    EXPECT_FALSE(platform::find_executable("sub/ffmpeg", env));
    EXPECT_FALSE(platform::find_executable("", env));
    // Under Windows rules both the backslash and the slash count as separators.
    env.windows = true;
    EXPECT_FALSE(platform::find_executable("sub\\ffmpeg", env));
    EXPECT_FALSE(platform::find_executable("sub/ffmpeg", env));
}

TEST_F(Lookup, ProcessEnvironmentReadsPath) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("the Windows variant follows");
    PathGuard guard;
    write_file(t / "bin/ffmpeg", "#!/bin/sh\n", 0755);
    // Unlike the tables above, this changes the PATH of the test process itself. The folder
    // "empty" is not created, so the lookup must pass over a missing entry to reach "bin".
    platform::set_environment("PATH", (t / "empty").string() + ":" + (t / "bin").string());
    const platform::SearchEnvironment env = platform::process_search_environment();
    EXPECT_FALSE(env.windows);
    EXPECT_EQ(env.path, (t / "empty").string() + ":" + (t / "bin").string());
    // Without a SearchEnvironment the lookup reads the process's own variables at the time of the
    // call.
    const auto found = platform::find_executable("ffmpeg");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, t / "bin/ffmpeg");

    platform::unset_environment("PATH");
    EXPECT_FALSE(platform::process_search_environment().path.has_value());
    EXPECT_FALSE(platform::find_executable("ffmpeg"));
}

#ifdef _WIN32
// PATH and PATHEXT through the wide environment, with a folder that only
// UTF-16 can name.
TEST_F(Lookup, ProcessEnvironmentReadsTheWidePathAndPathext) {
    PathGuard guard;
    // Kept as an optional, so the end of the test can tell a value to put back from a variable to
    // remove.
    const std::optional<std::string> saved_pathext = platform::get_environment("PATHEXT");
    const fs::path bin = t / fs::path(u8"Programme – 😀 中文");
    write_file(bin / "ffmpeg.EXE", "MZ");
    // path_to_utf8 is used for the folder because path::string() goes through the ANSI code page
    // on Windows, which may not hold these characters.
    const std::string path = (t / "empty").string() + ";" + text::path_to_utf8(bin);
    platform::set_environment("PATH", path);
    platform::set_environment("PATHEXT", ".COM;.EXE");

    const platform::SearchEnvironment env = platform::process_search_environment();
    EXPECT_TRUE(env.windows);
    EXPECT_EQ(env.path, path);
    EXPECT_EQ(env.pathext, ".COM;.EXE");
    const auto found = platform::find_executable("ffmpeg");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bin / "ffmpeg.EXE");

    // The .EXE file no longer matches, which also shows that PATHEXT is read afresh at each
    // lookup.
    platform::set_environment("PATHEXT", ".COM");
    EXPECT_FALSE(platform::find_executable("ffmpeg"));
    if (saved_pathext) platform::set_environment("PATHEXT", *saved_pathext);
    else platform::unset_environment("PATHEXT");
}
#endif

}  // namespace
