#include "app/start_checks.h"

#include "config/settings.h"
#include "platform/known_folders.h"
#include "tests/support/temp_dir.h"
#include "text/path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using config::PathStyle;
using app::StartCheck;
using test_support::TempDir;

namespace {

TEST(StartChecks, ArchiveToolsTemporaryFolderNames) {
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {"Temp1_Sendefang-3.0-win64.zip", true},
        {"Temp12_Sendefang-3.0-win64.zip", true},
        {"temp1_sendefang.ZIP", true},
        {"TEMP3_Archiv mit Ümlaut.zip", true},
        {"Temp1_a.zip", true},
        {"Temp_Sendefang.zip", false},      // no number
        {"Temp1Sendefang.zip", false},      // no underscore
        {"Temp1_.zip", false},              // no archive name
        {"Temp1_Sendefang.zip.old", false},
        {"Temp1_Sendefang", false},
        {"Tmp1_Sendefang.zip", false},
        {"Sendefang-3.0-win64", false},
        {"Sendefang-3.0-win64.zip", false},
        {"7zO1A2B3C4D", true},
        {"7zo0000ffff", true},
        {"7zO1A2B3C4", false},   // seven digits
        {"7zO1A2B3C4D5", false}, // nine
        {"7zO1A2B3C4G", false},
        {"7zE1A2B3C4D", false},  // drag and drop: never started from
        {"Rar$EXa1234.5678", true},
        {"rar$exb12.34.rartemp", true},
        {"Rar$EX", false},
        {"Rar$DIa1234.5678", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::is_archive_temp_name(c.name), c.temporary) << c.name;
}

TEST(StartChecks, ProgramInsideAnArchivesTemporaryFolder) {
    const char* temp = "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\";
    const struct {
        PathStyle style;
        const char* program_dir;
        const char* temp_dir;
        bool inside;
    } cases[] = {
        // Explorer's double click inside the ZIP.
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\Temp1_Sendefang-3.0-win64.zip\\Sendefang",
         temp, true},
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\Temp1_Sendefang.zip", temp, true},
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\Temp1_S.zip\\a\\b\\Sendefang", temp, true},
        // Letter case, slashes, doubled separators and the long-path prefix do not count.
        {PathStyle::windows, "c:\\users\\jürgen\\appdata\\local\\temp\\temp2_s.zip\\Sendefang", temp, true},
        {PathStyle::windows, "C:/Users/Jürgen/AppData/Local/Temp/Temp1_S.zip/Sendefang",
         "C:\\Users\\Jürgen\\AppData\\Local\\Temp", true},
        {PathStyle::windows, "\\\\?\\C:\\Users\\Jürgen\\AppData\\Local\\Temp\\\\Temp1_S.zip\\Sendefang", temp, true},
        // 7-Zip and WinRAR.
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\7zO8C1D2E3F", temp, true},
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\Rar$EXa4711.2345\\Sendefang", temp, true},
        // The same names elsewhere are ordinary folders.
        {PathStyle::windows, "C:\\Users\\Jürgen\\Downloads\\Temp1_Sendefang.zip\\Sendefang", temp, false},
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\Neu\\Temp1_S.zip\\Sendefang", temp, false},
        {PathStyle::windows, "D:\\Users\\Jürgen\\AppData\\Local\\Temp\\Temp1_S.zip\\Sendefang", temp, false},
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp2\\Temp1_S.zip\\Sendefang", temp, false},
        // Unpacked into the temporary folder by hand, under a name of one's own.
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp\\Sendefang-3.0-win64\\Sendefang", temp, false},
        // The temporary folder itself, and letters outside ASCII keep their case.
        {PathStyle::windows, "C:\\Users\\Jürgen\\AppData\\Local\\Temp", temp, false},
        {PathStyle::windows, "C:\\Users\\JÜRGEN\\AppData\\Local\\Temp\\Temp1_S.zip", temp, false},
        // No temporary folder, or relative paths: nothing to tell.
        {PathStyle::windows, "C:\\Temp1_S.zip\\Sendefang", "", false},
        {PathStyle::windows, "Temp\\Temp1_S.zip\\Sendefang", "Temp", false},
        // POSIX: letter case counts, a backslash is a character of a name.
        {PathStyle::posix, "/tmp/Temp1_S.zip/Sendefang", "/tmp", true},
        {PathStyle::posix, "/TMP/Temp1_S.zip/Sendefang", "/tmp", false},
        {PathStyle::posix, "/tmp\\Temp1_S.zip/Sendefang", "/tmp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::inside_archive_temp(c.program_dir, c.temp_dir, c.style), c.inside) << c.program_dir;
}

TEST(StartChecks, ReasonsInGermanWithTheSystemsText) {
    const std::string denied = std::generic_category().message(EACCES);
    EXPECT_EQ(app::reason_text(std::error_code(EACCES, std::generic_category())), "Keine Berechtigung: " + denied);
    EXPECT_EQ(app::reason_text(std::error_code(EROFS, std::generic_category())),
              "Das Laufwerk ist schreibgeschützt: " + std::generic_category().message(EROFS));
    // Without a German sentence, the system's text alone.
    EXPECT_EQ(app::reason_text(std::error_code(ENOTDIR, std::generic_category())),
              std::generic_category().message(ENOTDIR));

    EXPECT_TRUE(app::is_unwritable(std::error_code(EACCES, std::generic_category())));
    EXPECT_TRUE(app::is_unwritable(std::error_code(EPERM, std::generic_category())));
    EXPECT_TRUE(app::is_unwritable(std::error_code(EROFS, std::generic_category())));
    EXPECT_FALSE(app::is_unwritable(std::error_code(ENOSPC, std::generic_category())));
    EXPECT_FALSE(app::is_unwritable(std::error_code(EEXIST, std::generic_category())));
    EXPECT_FALSE(app::is_unwritable(std::error_code()));

    const StartCheck box = app::own_folder_unwritable(std::error_code(EACCES, std::generic_category()),
                                                      text::path_from_utf8("/opt/Programme"));
    EXPECT_EQ(box.verdict, StartCheck::Verdict::unwritable);
    EXPECT_EQ(box.message.substr(0, box.message.find("\n\n")),
              "Sendefang kann in seinem eigenen Ordner nicht schreiben (Keine Berechtigung: " + denied +
                  "). Entpacken Sie Sendefang in einen Ordner, der Ihnen gehört, etwa unter Dokumente oder "
                  "auf dem Desktop.");
    EXPECT_NE(box.message.find("\n\nOrdner: /opt/Programme"), std::string::npos);
}

// The program's path and the temporary folder must meet in the same form
// (long names, no "\\?\"), or the rule never fires.
TEST(StartChecks, TheUsersTemporaryFolderMeetsTheProgramsPath) {
#ifdef _WIN32
    const std::optional<fs::path> temp = app::archive_temp_dir();
    ASSERT_TRUE(temp);
    EXPECT_TRUE(fs::is_directory(*temp));
    const fs::path unpacked = *temp / "Temp1_sendefang-test.zip";
    fs::create_directories(unpacked / "Sendefang");
    EXPECT_TRUE(app::inside_archive_temp(text::path_to_utf8(platform::final_path(unpacked / "Sendefang")),
                                         text::path_to_utf8(*temp), PathStyle::windows))
        << text::path_to_utf8(platform::final_path(unpacked / "Sendefang")) << " in " << text::path_to_utf8(*temp);
    std::error_code ec;
    fs::remove_all(unpacked, ec);
#else
    EXPECT_FALSE(app::archive_temp_dir());  // no archive tool runs programs from there
#endif
}

TEST(StartChecks, AFolderThatTakesFilesKeepsNoTrace) {
    TempDir tmp;
    EXPECT_FALSE(app::try_writing_in(tmp.path));
    EXPECT_TRUE(fs::is_empty(tmp.path));
    EXPECT_TRUE(app::try_writing_in(tmp.path / "missing"));
#ifndef _WIN32
    EXPECT_TRUE(app::is_unwritable(app::try_writing_in("/sys")));  // even root may not write there
#endif
}

// The start's first step, on folders of the test's own; the program reaches
// them through the same function with the system's temporary folder.
TEST(StartChecks, InsideAnArchiveNothingIsCreated) {
    TempDir tmp;
    const fs::path folder = tmp.path / "Temp1_Sendefang-3.0-win64.zip";
    const auto paths = config::InstallPaths::for_program_folder(folder / "Sendefang");
    fs::create_directories(paths.BASE_DIR);

    const StartCheck check = app::prepare_installation(paths, tmp.path);
    EXPECT_EQ(check.verdict, StartCheck::Verdict::inside_archive);
    EXPECT_EQ(check.title, "Archiv zuerst entpacken");
    EXPECT_NE(check.message.find("„Alle extrahieren …“"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths.DEFAULT_DOWNLOAD_DIR));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // Sendefang/ alone

    // The same folder elsewhere than directly in the temporary one is an installation.
    const auto elsewhere = config::InstallPaths::for_program_folder(tmp.path / "Downloads" / folder.filename() / "Sendefang");
    EXPECT_EQ(app::prepare_installation(elsewhere, tmp.path).verdict, StartCheck::Verdict::go_on);
    EXPECT_TRUE(fs::is_directory(elsewhere.DEFAULT_DOWNLOAD_DIR));
    // And without a temporary folder (other systems than Windows) nothing is refused.
    EXPECT_EQ(app::prepare_installation(paths, std::nullopt).verdict, StartCheck::Verdict::go_on);
    EXPECT_TRUE(fs::is_directory(paths.DEFAULT_DOWNLOAD_DIR));
}

TEST(StartChecks, AFolderThatTakesNoFilesIsSaidInGerman) {
#ifdef _WIN32
    GTEST_SKIP() << "no folder that nobody may write is at hand here; "
                    "tests/windows/start_checks.sh starts the program from a read-only one";
#endif
    // Nobody, root included, makes folders in /sys.
    const auto paths = config::InstallPaths::for_program_folder("/sys/Sendefang");
    const StartCheck check = app::prepare_installation(paths, std::nullopt);
    EXPECT_EQ(check.verdict, StartCheck::Verdict::unwritable);
    EXPECT_EQ(check.title, "Ordner nicht beschreibbar");
    EXPECT_EQ(check.message.rfind("Sendefang kann in seinem eigenen Ordner nicht schreiben (", 0), 0u) << check.message;
    EXPECT_NE(check.message.find("Ordner: /sys"), std::string::npos);

    // A file in the folder's way is not the user's folder's fault: the start goes on.
    TempDir tmp;
    const auto blocked = config::InstallPaths::for_program_folder(tmp.path / "Sendefang");
    std::ofstream(blocked.DEFAULT_DOWNLOAD_DIR) << "x";
    EXPECT_EQ(app::prepare_installation(blocked, std::nullopt).verdict, StartCheck::Verdict::go_on);
}

// Installed under /usr the program cannot write beside itself: its start makes
// the user's folders and goes on, and the setting is kept in the one made.
TEST(StartChecks, AnInstalledProgramStartsInTheUsersFolders) {
#ifdef _WIN32
    GTEST_SKIP() << "the installed layout is for Linux packages";
#endif
    TempDir tmp;
    const config::UserFolders user{tmp.path / "home", "", ""};
    // /sys/bin: a program folder nobody may write, as /usr/bin is for a user.
    const auto paths = config::InstallPaths::for_installed_program("/sys/bin", user);
    const StartCheck check = app::prepare_installation(paths, std::nullopt);
    EXPECT_EQ(check.verdict, StartCheck::Verdict::go_on) << check.message;
    EXPECT_TRUE(fs::is_directory(tmp.path / "home" / "Music" / "Sendefang"));
    EXPECT_TRUE(fs::is_directory(tmp.path / "home" / ".config" / "sendefang"));

    const std::string folder = (tmp.path / "Hörspiele").string();
    fs::create_directories(folder);
    config::save_download_dir(paths, folder);
    EXPECT_EQ(config::load_download_dir(paths), folder);
    std::ifstream in(tmp.path / "home" / ".config" / "sendefang" / "Sendefang-config.ini", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "[Settings]\ndownload_dir = " + folder + "\n\n");

    // A file in the way of the music folder does not stop the start either.
    TempDir other;
    fs::create_directories(other.path / "home");
    std::ofstream(other.path / "home" / "Music") << "x";
    EXPECT_EQ(app::prepare_installation(config::InstallPaths::for_installed_program("/sys/bin", {other.path / "home", "", ""}),
                                        std::nullopt)
                  .verdict,
              StartCheck::Verdict::go_on);
    EXPECT_TRUE(fs::is_directory(other.path / "home" / ".config" / "sendefang"));
}

}  // namespace
