#pragma once

// What the start decides before the window: a program started inside a ZIP
// runs from an archive tool's temporary folder, which is deleted later with
// everything put there; a program in a folder the user may not write cannot
// keep FFmpeg, its downloads or its setting.

#include "config/paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

// A folder an archive tool makes in the temporary folder to run a file from
// inside an archive: Explorer's "Temp<digits>_<archive>.zip", 7-Zip's
// "7zO<8 hex digits>", WinRAR's "Rar$EX…". Letter case does not count.
bool is_archive_temp_name(std::string_view folder_name);

// True when program_dir is, or lies beneath, a folder directly below
// temp_dir whose name is_archive_temp_name. In Windows style letter case does
// not count and either slash separates.
bool inside_archive_temp(std::string_view program_dir, std::string_view temp_dir, config::PathStyle style);

// The user's temporary folder as the archive tools see it (GetTempPathW, long
// names, links resolved); none elsewhere than on Windows.
std::optional<std::filesystem::path> archive_temp_dir();

// Creates a small file in folder and removes it again; what failed, if it failed.
std::error_code try_writing_in(const std::filesystem::path& folder);

// A failure the user mends by moving the program: no permission, read-only.
bool is_unwritable(const std::error_code& ec);

// "Keine Berechtigung: Permission denied": the project's German sentence for
// the fault where it has one, and the system's own text.
std::string reason_text(const std::error_code& ec);

struct StartCheck {
    enum class Verdict { go_on, inside_archive, unwritable };
    Verdict verdict = Verdict::go_on;
    std::string title;    // of the box that ends the start (UTF-8)
    std::string message;  // its text (UTF-8)
};

// The message boxes' texts.
StartCheck unpack_first();
StartCheck own_folder_unwritable(const std::error_code& ec, const std::filesystem::path& root);

// The start's steps before the toolkit: refuses a program in an archive's
// temporary folder before anything is created; otherwise creates
// DEFAULT_DOWNLOAD_DIR and checks that ROOT_DIR takes files. Another failure
// to create the folder (a file in its way, a full disk) lets the start go on:
// a download into it says what is wrong. The installed layout creates
// DEFAULT_DOWNLOAD_DIR and its config folder (ROOT_DIR) and always goes on.
StartCheck prepare_installation(const config::InstallPaths& paths, const std::optional<std::filesystem::path>& temp_dir);

}  // namespace app
