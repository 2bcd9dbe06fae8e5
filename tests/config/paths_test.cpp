/*
 * Checks where the program places its folders and files, for a copy that keeps everything around
 * its own folder and for one installed under a prefix. The path rules are tested with literal
 * input and literal results. The tests of a running program start a small helper executable
 * through a shell pipe; for the portable layout its output is compared with what the same library
 * computes for the expected folder, so those checks lean on the literal layout tests above them.
 * Tests that need real files work in a TempDir of their own.
 */
#include "config/paths.h"

#include "tests/support/temp_dir.h"
#include "text/path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;
using config::PathStyle;

using test_support::TempDir;

namespace {

// The style travels with the row instead of coming from the build platform, so drive letters and
// shares are checked on POSIX too.
struct RootCase {
    PathStyle style;
    const char* base_dir;
    const char* root_dir;
};

TEST(Paths, RootDirIsParentOrTheRootItself) {
    // Separators at the end go first, then the last name with the separators before it:
    // "/opt//inst//Sendefang//" gives "/opt//inst", the inner pair untouched. A root has no parent
    // and comes back as written. Directly below a root the separator stays, because "C:" alone
    // would mean the current folder of that drive. A network share counts as a root in the same
    // way, with or without the "\\?\" prefix.
    const RootCase cases[] = {
        {PathStyle::posix, "/opt/inst/Sendefang", "/opt/inst"},
        {PathStyle::posix, "/Sendefang", "/"},
        {PathStyle::posix, "/", "/"},
        {PathStyle::posix, "/opt//inst//Sendefang//", "/opt//inst"},
        {PathStyle::posix, "/opt/C:\\x", "/opt"},  // a backslash is an ordinary character here
        {PathStyle::windows, "C:\\Programme\\Sendefang", "C:\\Programme"},
        {PathStyle::windows, "C:\\Sendefang", "C:\\"},
        {PathStyle::windows, "C:\\Sendefang\\", "C:\\"},
        {PathStyle::windows, "C:\\", "C:\\"},
        {PathStyle::windows, "d:/", "d:/"},
        {PathStyle::windows, "D:/Tools/Sendefang", "D:/Tools"},
        {PathStyle::windows, "\\\\server\\share\\Sendefang", "\\\\server\\share\\"},
        {PathStyle::windows, "\\\\server\\share\\apps\\Sendefang", "\\\\server\\share\\apps"},
        {PathStyle::windows, "\\\\server\\share\\", "\\\\server\\share\\"},
        {PathStyle::windows, "\\\\server\\share", "\\\\server\\share"},
        {PathStyle::windows, "//server/share/Sendefang", "//server/share/"},
        {PathStyle::windows, "\\\\?\\C:\\Sendefang", "\\\\?\\C:\\"},
        {PathStyle::windows, "\\\\?\\C:\\", "\\\\?\\C:\\"},
        {PathStyle::windows, "\\\\?\\UNC\\server\\share\\Sendefang", "\\\\?\\UNC\\server\\share\\"},
        {PathStyle::windows, "\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
        {PathStyle::windows, "\\\\?\\Volume{1234}\\Sendefang", "\\\\?\\Volume{1234}\\"},
    };
    for (const RootCase& c : cases) {
        // Names the row in a failure; the loop then carries on with the next one.
        SCOPED_TRACE(c.base_dir);
        EXPECT_EQ(config::root_dir_of(c.base_dir, c.style), c.root_dir);
    }
}

TEST(Paths, LayoutOfAnInstallation) {
    // The given folder becomes BASE_DIR and its parent ROOT_DIR. The sound is looked up in the
    // program folder itself, while ffmpeg, downloads and settings lie beside that folder.
    const auto p = config::InstallPaths::for_program_folder("/opt/inst/Sendefang");
    EXPECT_EQ(p.BASE_DIR, fs::path("/opt/inst/Sendefang"));
    EXPECT_EQ(p.ROOT_DIR, fs::path("/opt/inst"));
    EXPECT_EQ(p.FFMPEG_DIR, fs::path("/opt/inst/ffmpeg_bin"));
    EXPECT_EQ(p.FFMPEG_FLAG, fs::path("/opt/inst/ffmpeg_bin/.ffmpeg_ready"));
    EXPECT_EQ(p.DEFAULT_DOWNLOAD_DIR, fs::path("/opt/inst/downloads"));
    EXPECT_EQ(p.CONFIG_FILE, fs::path("/opt/inst/Sendefang-config.ini"));
    EXPECT_EQ(p.SOUND_FILE, fs::path("/opt/inst/Sendefang/fertig.wav"));

    // At the top of the file system both folders are "/", so settings and sound end up side by
    // side.
    const auto root = config::InstallPaths::for_program_folder("/");
    EXPECT_EQ(root.ROOT_DIR, fs::path("/"));
    EXPECT_EQ(root.CONFIG_FILE, fs::path("/Sendefang-config.ini"));
    EXPECT_EQ(root.SOUND_FILE, fs::path("/fertig.wav"));
}

// The installed program under /usr: the chime in the prefix, the rest in
// the user's folders.
TEST(Paths, LayoutOfAnInstalledProgram) {
    // The three values are the home folder, the value of XDG_CONFIG_HOME and the text of
    // user-dirs.dirs; an empty second or third one stands for a variable or file that is not
    // there.
    const config::UserFolders user{"/home/anna", "", ""};
    const auto p = config::InstallPaths::for_installed_program("/usr/bin", user);
    EXPECT_EQ(p.layout, config::Layout::installed);
    EXPECT_EQ(p.BASE_DIR, fs::path("/usr/bin"));
    EXPECT_EQ(p.ROOT_DIR, fs::path("/home/anna/.config/sendefang"));
    EXPECT_EQ(p.CONFIG_FILE, fs::path("/home/anna/.config/sendefang/Sendefang-config.ini"));
    EXPECT_EQ(p.DEFAULT_DOWNLOAD_DIR, fs::path("/home/anna/Music/Sendefang"));
    // The prefix is the parent of the program folder: /usr/bin leads to /usr/share, and
    // /usr/local/bin below to /usr/local/share.
    EXPECT_EQ(p.SOUND_FILE, fs::path("/usr/share/sendefang/fertig.wav"));
    EXPECT_TRUE(p.FFMPEG_DIR.empty());  // never a fetched one
    EXPECT_TRUE(p.FFMPEG_FLAG.empty());
    // The layout follows from the function called, not from the folder: the same /usr/bin counts
    // as portable here.
    EXPECT_EQ(config::InstallPaths::for_program_folder("/usr/bin").layout, config::Layout::portable);

    // The config folder and the music folder are independent: the first comes from the variable,
    // the second from the file's text, with $HOME replaced by the home folder.
    const auto local = config::InstallPaths::for_installed_program(
        "/usr/local/bin", {"/home/anna", "/srv/conf", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"});
    EXPECT_EQ(local.CONFIG_FILE, fs::path("/srv/conf/sendefang/Sendefang-config.ini"));
    EXPECT_EQ(local.DEFAULT_DOWNLOAD_DIR, fs::path("/home/anna/Musik/Sendefang"));
    EXPECT_EQ(local.SOUND_FILE, fs::path("/usr/local/share/sendefang/fertig.wav"));
}

TEST(Paths, ConfigFolderOfAnInstalledProgram) {
    // Just an absolute value replaces ~/.config. The tilde is not expanded, so "~/conf" counts as
    // relative. A separator at the end is kept, and fs::path comparison tells "/srv/conf/" from
    // "/srv/conf".
    const std::pair<const char*, const char*> cases[] = {
        {"", "/home/anna/.config"},
        {"/srv/conf", "/srv/conf"},
        {"/srv/conf/", "/srv/conf/"},
        {"conf", "/home/anna/.config"},  // a relative value is ignored
        {"~/conf", "/home/anna/.config"},
    };
    for (const auto& [xdg, expected] : cases) {
        SCOPED_TRACE(xdg);
        EXPECT_EQ(config::config_home({"/home/anna", xdg, ""}), fs::path(expected));
    }
}

// As xdg-user-dir MUSIC reads user-dirs.dirs.
TEST(Paths, MusicFolderOfAnInstalledProgram) {
    // The key must match as a whole and the value must be quoted and begin with "/" or with $HOME,
    // itself followed by "/" or the closing quote. Otherwise the line is passed over and ~/Music
    // remains. Blanks around key and equals sign are allowed, a backslash escapes the next
    // character, and a separator at the end is dropped, unlike in config_home.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/home/anna/Music"},  // no file: the folder's English name
        {"XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "/home/anna/Musik"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
         "/home/anna/Musik"},
        {"  XDG_MUSIC_DIR = \"$HOME/Meine Musik/\"\n", "/home/anna/Meine Musik"},
        {"XDG_MUSIC_DIR=\"/data/Musik\"", "/data/Musik"},  // no line break at the end
        {"XDG_MUSIC_DIR=\"$HOME/\"\n", "/home/anna"},       // set to the home folder: turned off
        {"XDG_MUSIC_DIR=\"$HOME\"\n", "/home/anna"},
        {"XDG_MUSIC_DIR=\"$HOME/Mu\\\"sik\"\n", "/home/anna/Mu\"sik"},
        {"XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"$HOME/B\"\n", "/home/anna/B"},  // the last counts
        {"# XDG_MUSIC_DIR=\"$HOME/Alt\"\n", "/home/anna/Music"},
        {"XDG_MUSIC_DIR=\"Musik\"\n", "/home/anna/Music"},  // neither $HOME nor absolute
        {"XDG_MUSIC_DIR=\"$HOMEMusik\"\n", "/home/anna/Music"},
        {"XDG_MUSIC_DIRS=\"$HOME/Musik\"\n", "/home/anna/Music"},
        {"XDG_MUSIC_DIR=$HOME/Musik\n", "/home/anna/Music"},  // not quoted
        {"XDG_DOWNLOAD_DIR=\"$HOME/Musik\"\n", "/home/anna/Music"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(config::music_dir({"/home/anna", "", text}), fs::path(expected));
    }
}

// Repeats the first three lines that the helper prints without an argument, in the same order and
// in UTF-8; the two must be changed together.
std::string expected_output(const fs::path& base) {
    const auto p = config::InstallPaths::for_program_folder(base);
    return "BASE_DIR=" + text::path_to_utf8(p.BASE_DIR) + "\nROOT_DIR=" + text::path_to_utf8(p.ROOT_DIR) +
           "\nCONFIG_FILE=" + text::path_to_utf8(p.CONFIG_FILE) + "\n";
}

#ifdef _WIN32
// Runs a program from another current folder and returns its output, line ends as LF.
std::string run_in(const fs::path& cwd, const fs::path& exe) {
    // The current folder belongs to the whole process and the child inherits it at its start, so
    // it can be put back as soon as the pipe is open.
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    // The doubled quotes are for cmd, which strips the outermost pair; the inner pair then holds a
    // path with blanks together. Binary mode passes the CR of each line end through, to be erased
    // below.
    FILE* pipe = _wpopen((L"\"\"" + exe.wstring() + L"\"\"").c_str(), L"rb");
    fs::current_path(before);
    // Empty output never equals an expected one, so a failed start shows up in the caller's
    // comparison.
    if (!pipe) return {};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    _pclose(pipe);
    std::erase(out, '\r');
    return out;
}

// GetModuleFileNameW at start-up: the folder of the executable, in UTF-16,
// whatever the current folder is.
TEST(Paths, ProgramFolderIsTheExecutablesFolder) {
    TempDir tmp;
    // Letters outside any single ANSI code page, among them a surrogate pair, would be lost if the
    // path passed through a narrow string on its way.
    const fs::path program = tmp.path / text::path_from_utf8("Prüfung – 😀 中文") / "Sendefang";
    const fs::path elsewhere = tmp.path / "elsewhere";
    fs::create_directories(program);
    fs::create_directories(elsewhere);
    fs::copy_file(PRINT_INSTALL_PATHS, program / "sendefang.exe");

    EXPECT_EQ(run_in(elsewhere, program / "sendefang.exe"), expected_output(program));
    EXPECT_EQ(run_in(program, program / "sendefang.exe"), expected_output(program));
}
#else
std::string run_in(const fs::path& cwd, const fs::path& exe) {
    // The cd happens in the child shell, so this process keeps its own current folder. If it
    // fails, the program is not started and the output stays empty. The single quotes keep blanks
    // together, hence neither path may contain one.
    const std::string command = "cd '" + cwd.string() + "' && '" + exe.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    return out;
}

// The program folder is where the executable really lies, whatever the
// current folder is and whichever link started it.
TEST(Paths, ProgramFolderIsTheExecutablesRealFolder) {
    TempDir tmp;
    const fs::path program = tmp.path / "inst" / "Sendefang";
    const fs::path elsewhere = tmp.path / "elsewhere";
    fs::create_directories(program);
    fs::create_directories(elsewhere);
    fs::copy_file(PRINT_INSTALL_PATHS, program / "sendefang");
    // The link lies in another folder than its target, so a program that took the folder of the
    // link would print different paths.
    fs::create_symlink(program / "sendefang", elsewhere / "link");

    EXPECT_EQ(run_in(elsewhere, program / "sendefang"), expected_output(program));
    EXPECT_EQ(run_in(elsewhere, elsewhere / "link"), expected_output(program));
    // The relative path is resolved after the cd, so the program must turn it into an absolute
    // folder itself.
    EXPECT_EQ(run_in(program, "./sendefang"), expected_output(program));
}

// The installed layout of the running program: the user's folders from its
// environment, user-dirs.dirs from the config folder.
TEST(Paths, InstalledProgramReadsTheUsersFolders) {
    TempDir tmp;
    const fs::path home = tmp.path / "home";
    fs::create_directories(home / ".config");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // child reads it.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
    fs::create_directories(tmp.path / "conf");
    // Names a different music folder than the file under home, which shows which of the two was
    // read.
    std::ofstream(tmp.path / "conf" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"/srv/Klänge\"\n";
    struct Case {
        std::string env;
        std::string expected;
    };
    // XDG_CONFIG_HOME moves the settings and also the place where user-dirs.dirs is looked for. A
    // relative value is ignored for both, so the third case expects the same as the first.
    const Case cases[] = {
        {"HOME='" + home.string() + "'",
         "CONFIG_FILE=" + home.string() + "/.config/sendefang/Sendefang-config.ini\n"
         "DEFAULT_DOWNLOAD_DIR=" + home.string() + "/Musik/Sendefang\n"},
        {"HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (tmp.path / "conf").string() + "'",
         "CONFIG_FILE=" + (tmp.path / "conf").string() + "/sendefang/Sendefang-config.ini\n"
         "DEFAULT_DOWNLOAD_DIR=/srv/Klänge/Sendefang\n"},
        {"HOME='" + home.string() + "' XDG_CONFIG_HOME=relative",
         "CONFIG_FILE=" + home.string() + "/.config/sendefang/Sendefang-config.ini\n"
         "DEFAULT_DOWNLOAD_DIR=" + home.string() + "/Musik/Sendefang\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        // env -i empties the environment, so variables of the user running the tests cannot change
        // the result.
        const std::string command = "env -i " + c.env + " '" + std::string(PRINT_INSTALL_PATHS) + "' installed";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
        // The helper prints these two lines one after the other; searching for the pair leaves
        // BASE_DIR and ROOT_DIR before it unchecked.
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
}
#endif

TEST(Paths, DownloadFolderIsCreatedWithItsParents) {
    TempDir tmp;
    // Neither "a" nor "b" exists yet, and the program folder itself is not needed: the downloads
    // go into its parent.
    config::InstallPaths p = config::InstallPaths::for_program_folder(tmp.path / "a" / "b" / "Sendefang");
    config::create_download_dir(p);
    EXPECT_TRUE(fs::is_directory(tmp.path / "a" / "b" / "downloads"));
    std::ofstream(p.DEFAULT_DOWNLOAD_DIR / "kept.mp3") << "x";
    EXPECT_NO_THROW(config::create_download_dir(p));  // an existing folder is fine
    EXPECT_TRUE(fs::exists(p.DEFAULT_DOWNLOAD_DIR / "kept.mp3"));

    // A file where the folder should be cannot be replaced by one.
    p = config::InstallPaths::for_program_folder(tmp.path / "c" / "Sendefang");
    // The parent must exist so that the file can be written; the error then comes from the file
    // itself.
    fs::create_directories(tmp.path / "c");
    std::ofstream(tmp.path / "c" / "downloads") << "x";
    EXPECT_THROW(config::create_download_dir(p), fs::filesystem_error);
}

}  // namespace
