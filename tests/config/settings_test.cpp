/*
 * Checks how the remembered download folder is read from and saved to the settings file. Loading
 * falls back to the default folder whenever the file or its value is unusable; saving either
 * replaces the whole file or leaves it as it was, without raising an error. The fixture builds a
 * fresh installation in a temporary folder for each test. Tests of failed saves compare the file's
 * bytes and the names beside it before and after, so that a left-over temporary file is noticed as
 * well.
 */
#include "config/settings.h"
#include "config/paths.h"

#include "tests/support/temp_dir.h"
#include "text/path.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;

using test_support::TempDir;

namespace {

#ifdef _WIN32
// Saved files carry the line ends of the platform, and since slurp reads in binary the tests see
// them as they are.
constexpr const char* EOL = "\r\n";
#else
constexpr const char* EOL = "\n";
#endif

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Settings : public ::testing::Test {
protected:
    // Computing the paths creates nothing, so the folders are made here. ROOT_DIR is the temporary
    // folder itself, which then holds "Sendefang", "downloads" and the music folder.
    void SetUp() override {
        fs::create_directories(paths.BASE_DIR);
        config::create_download_dir(paths);
        fs::create_directories(music);
    }
    // A test may have moved into the temporary folder. Runs before the members are destroyed, so
    // the process has left that folder by the time tmp goes. With the error code a failure does
    // not throw.
    void TearDown() override {
        std::error_code ec;
        fs::current_path(start_folder, ec);
    }

    // Binary mode keeps line ends and stray bytes exactly as the test gives them.
    void write_config(const std::string& text) const {
        std::ofstream(paths.CONFIG_FILE, std::ios::binary) << text;
    }
    // A set, because the order of directory entries is unspecified. It looks at the top level
    // alone, where the settings file lies.
    std::set<std::string> root_entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(paths.ROOT_DIR)) names.insert(text::path_to_utf8(e.path().filename()));
        return names;
    }
    std::string fallback() const { return text::path_to_utf8(paths.DEFAULT_DOWNLOAD_DIR); }

    // Must stay the first member: paths and music are initialised from it, in the order of
    // declaration.
    TempDir tmp;
    const config::InstallPaths paths = config::InstallPaths::for_program_folder(tmp.path / "Sendefang");
    const fs::path music = tmp.path / text::path_from_utf8("Musik – Hörspiele");
    const fs::path start_folder = fs::current_path();
};

TEST_F(Settings, NoFileGivesTheDefaultFolder) {
    EXPECT_EQ(config::load_download_dir(paths), fallback());
}

// Files around an existing folder, and whether they remember it.
TEST_F(Settings, RemembersOnlyAUsableFolder) {
    // An existing folder, so a row that is not remembered fails because of its file and not
    // because the folder is missing, except where the value is altered.
    const std::string dir = text::path_to_utf8(music);
    const std::string file = (tmp.path / "not-a-folder").string();
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::string text;
        bool remembered;
    };
    // The section name depends on case, the key does not. A value under [DEFAULT] also counts for
    // [Settings]. A key given twice is refused even though both values agree, and a byte-order
    // mark before the header spoils the file.
    const Case cases[] = {
        {"plain", "[Settings]\ndownload_dir = " + dir + "\n", true},
        {"key in capitals", "[Settings]\nDOWNLOAD_DIR = " + dir + "\n", true},
        {"further sections", "[A]\nx = 1\n[Settings]\ny = 2\ndownload_dir : " + dir + "\n[B]\n", true},
        {"from DEFAULT", "[DEFAULT]\ndownload_dir = " + dir + "\n[Settings]\n", true},
        {"CR LF", "[Settings]\r\ndownload_dir = " + dir + "\r\n\r\n", true},
        {"section in lower case", "[settings]\ndownload_dir = " + dir + "\n", false},
        {"byte-order mark", "\xEF\xBB\xBF[Settings]\ndownload_dir = " + dir + "\n", false},
        {"key twice", "[Settings]\ndownload_dir = " + dir + "\ndownload_dir = " + dir + "\n", false},
        {"single percent", "[Settings]\ndownload_dir = " + dir + "%\n", false},
        {"empty value", "[Settings]\ndownload_dir =\n", false},
        {"a file, not a folder", "[Settings]\ndownload_dir = " + file + "\n", false},
        {"deleted folder", "[Settings]\ndownload_dir = " + dir + "/gone\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.text);
        EXPECT_EQ(config::load_download_dir(paths), c.remembered ? dir : fallback());
        EXPECT_EQ(slurp(paths.CONFIG_FILE), c.text);  // reading never rewrites the file
    }
}

TEST_F(Settings, RelativeFolderIsTakenAgainstTheCurrentFolder) {
    fs::create_directories(tmp.path / "work" / "rel");
    write_config("[Settings]\ndownload_dir = rel\n");
    fs::current_path(tmp.path / "work");
    // The value comes back as written, not made absolute; it counts as usable just while "rel"
    // exists under the current folder, as the second load shows.
    EXPECT_EQ(config::load_download_dir(paths), "rel");
    fs::current_path(tmp.path);
    EXPECT_EQ(config::load_download_dir(paths), fallback());
}

TEST_F(Settings, UnreadableConfigGivesTheDefaultFolder) {
    // A folder in the file's place cannot be read as a file, and not even root's rights change
    // that.
    fs::create_directories(paths.CONFIG_FILE);
    EXPECT_EQ(config::load_download_dir(paths), fallback());
}

TEST_F(Settings, SaveWritesExactlyThreeLinesAndDropsTheRest) {
    write_config("[Other]\nx = 1\n[Settings]\ndownload_dir = /old\nextra = 2\n");
    config::save_download_dir(paths, text::path_to_utf8(music));
    // Header, key and an empty line; the other section and the extra key are not carried over.
    EXPECT_EQ(slurp(paths.CONFIG_FILE),
              std::string("[Settings]") + EOL + "download_dir = " + text::path_to_utf8(music) + EOL + EOL);
    EXPECT_EQ(config::load_download_dir(paths), text::path_to_utf8(music));
    // Listing the entries shows that no helper file stays behind after a successful save.
    EXPECT_EQ(root_entries(), (std::set<std::string>{"Sendefang", "downloads", "Musik – Hörspiele",
                                                     "Sendefang-config.ini"}));
}

// Saving does not escape percent signs: the caller passes "100%%", which lands in the file as it
// is, and loading turns it into "100%". The folder must exist under the decoded name.
TEST_F(Settings, DoubledPercentIsStoredUnchangedAndReadAsOne) {
    const std::string saved = text::path_to_utf8(music) + "/100%%";
    config::save_download_dir(paths, saved);
    EXPECT_EQ(slurp(paths.CONFIG_FILE),
              std::string("[Settings]") + EOL + "download_dir = " + saved + EOL + EOL);
    EXPECT_EQ(config::load_download_dir(paths), fallback());  // ".../100%" does not exist yet
    fs::create_directories(music / "100%");
    EXPECT_EQ(config::load_download_dir(paths), text::path_to_utf8(music) + "/100%");
}

TEST_F(Settings, RefusedValueLeavesTheFileAsItWas) {
    const std::string before = "[Settings]\ndownload_dir = " + text::path_to_utf8(music) + "\n";
    write_config(before);
    const auto entries = root_entries();
    // A single percent sign, line breaks, a byte that is no valid UTF-8 and blanks at either end:
    // none of these is written, and an exception would fail the test.
    for (const std::string value : {"/srv/50% off", "/srv/a\nb", "/srv/a\rb", "/srv/\xFF", " /srv/a", "/srv/a "}) {
        SCOPED_TRACE(value);
        config::save_download_dir(paths, value);
        EXPECT_EQ(slurp(paths.CONFIG_FILE), before);
        EXPECT_EQ(root_entries(), entries);
    }
}

#ifndef _WIN32
// Lowers the file size limit, which binds root too: writes beyond it fail.
// (Windows has no such limit; this failure is made on POSIX systems only.)
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // SIGXFSZ would end the process by default. Ignored, it lets the write fail with an error
        // that the code under test can handle, so this has to come before the limit is lowered.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // The hard limit stays as it was; without it the destructor could not raise the soft one
        // again unprivileged.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit is lifted before the old handler returns, so no write can meet the limit with
        // the signal active.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(Settings, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    const std::string before = "[Settings]\ndownload_dir = " + text::path_to_utf8(music) + "\n";
    write_config(before);
    const auto entries = root_entries();
    {
        // The header line takes 11 bytes, so the write breaks off inside the second line. The
        // limit holds for the whole process, hence the block: it ends before the checks run.
        FileSizeLimit limit(16);
        config::save_download_dir(paths, "/srv/" + std::string(200, 'x'));
    }
    EXPECT_EQ(slurp(paths.CONFIG_FILE), before);
    EXPECT_EQ(root_entries(), entries);
    EXPECT_EQ(config::load_download_dir(paths), text::path_to_utf8(music));
}
#endif

TEST_F(Settings, ConfigThatIsAFolderIsNotReplaced) {
    fs::create_directories(paths.CONFIG_FILE);
    // The file inside keeps the folder from being empty, so a rename or a plain remove cannot put
    // a file in its place.
    std::ofstream(paths.CONFIG_FILE / "inside") << "x";
    const auto entries = root_entries();
    config::save_download_dir(paths, text::path_to_utf8(music));
    EXPECT_TRUE(fs::is_directory(paths.CONFIG_FILE));
    EXPECT_EQ(slurp(paths.CONFIG_FILE / "inside"), "x");
    EXPECT_EQ(root_entries(), entries);
}

TEST_F(Settings, MissingInstallationRootIsSwallowed) {
    // Nothing is created for this installation. Saving does not make the missing root, and loading
    // still names the default folder although that does not exist either.
    const auto gone = config::InstallPaths::for_program_folder(tmp.path / "gone" / "Sendefang");
    EXPECT_NO_THROW(config::save_download_dir(gone, text::path_to_utf8(music)));
    EXPECT_FALSE(fs::exists(tmp.path / "gone"));
    EXPECT_EQ(config::load_download_dir(gone), gone.DEFAULT_DOWNLOAD_DIR.string());
}

TEST_F(Settings, TemporaryFileOfAnInterruptedSaveIsTakenOver) {
    // A save cut short by a crash or a power cut leaves its new file beside
    // the old one; the next save writes through the same name, so none piles up.
    const auto entries = root_entries();
    // The suffix must match the name that saving uses for its new file, or this test would no
    // longer meet it.
    std::ofstream(paths.CONFIG_FILE.string() + ".new", std::ios::binary) << "[Settings]\ndownload_dir = /srv/h";
    config::save_download_dir(paths, text::path_to_utf8(music));
    EXPECT_EQ(config::load_download_dir(paths), text::path_to_utf8(music));
    // The entries were listed before the left-over was written, so the settings file is the one
    // addition allowed and a remaining ".new" fails the check.
    auto expected = entries;
    expected.insert(text::path_to_utf8(paths.CONFIG_FILE.filename()));
    EXPECT_EQ(root_entries(), expected);
}

}  // namespace
