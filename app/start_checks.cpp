#include "app/start_checks.h"

#include "messages/file_text.h"
#include "platform/file_errors.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "text/ascii.h"
#include "text/path.h"

#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace app {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The parts of a path without its separators; in Windows style "\\?\" is
// dropped first and letter case is folded, so that two spellings compare equal.
std::vector<std::string> components(std::string_view path, config::PathStyle style) {
    std::string text(path);
    if (style == config::PathStyle::windows) text = text::ascii_lower(platform::strip_extended_prefix(text));
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '/' || (style == config::PathStyle::windows && c == '\\')) {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

}  // namespace

bool is_archive_temp_name(std::string_view folder_name) {
    const std::string name = text::ascii_lower(folder_name);
    const std::string_view n = name;
    // Explorer: "Temp1_Sendefang-3.0-win64.zip", the number counting up for
    // each archive opened.
    if (n.starts_with("temp")) {
        std::size_t i = 4;
        while (i < n.size() && is_digit(n[i])) ++i;
        if (i > 4 && i < n.size() && n[i] == '_' && n.ends_with(".zip") && n.size() > i + 1 + 4) return true;
    }
    // 7-Zip's file manager: "7zO" and eight hexadecimal digits.
    if (n.size() == 11 && n.starts_with("7zo")) {
        bool hex = true;
        for (char c : n.substr(3)) hex = hex && is_hex(c);
        if (hex) return true;
    }
    // WinRAR: "Rar$EXa1234.5678" and the like.
    return n.size() > 6 && n.starts_with("rar$ex");
}

bool inside_archive_temp(std::string_view program_dir, std::string_view temp_dir, config::PathStyle style) {
    const std::vector<std::string> program = components(program_dir, style);
    const std::vector<std::string> temp = components(temp_dir, style);
    // Both absolute, or the parts alone could match a relative folder.
    const auto absolute = [style](std::string_view p) {
        if (p.empty()) return false;
        if (p[0] == '/' || (style == config::PathStyle::windows && p[0] == '\\')) return true;
        return style == config::PathStyle::windows && p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
    };
    if (temp.empty() || !absolute(program_dir) || !absolute(temp_dir)) return false;
    if (program.size() <= temp.size()) return false;
    for (std::size_t i = 0; i < temp.size(); ++i)
        if (program[i] != temp[i]) return false;
    // Letter case was folded for Windows; the rule folds it anyway.
    return is_archive_temp_name(program[temp.size()]);
}

std::optional<fs::path> archive_temp_dir() {
#ifdef _WIN32
    return platform::user_temp_dir();
#else
    return std::nullopt;  // only Windows runs a program from inside an archive
#endif
}

std::error_code try_writing_in(const fs::path& folder) {
    const fs::path probe = folder / ".sendefang-write-check";
    errno = 0;
    platform::File file = platform::open_file(probe, platform::FileMode::write);
    if (!file) return std::error_code(errno ? errno : EACCES, std::generic_category());
    file.reset();
    platform::remove_quietly(probe);
    return {};
}

bool is_unwritable(const std::error_code& ec) {
    const platform::FileFault fault = platform::file_fault(ec);
    return fault == platform::FileFault::permission || fault == platform::FileFault::read_only;
}

std::string reason_text(const std::error_code& ec) {
    const std::string_view sentence = messages::fault_sentence(platform::file_fault(ec));
    const std::string system = ec.message();
    if (sentence.empty()) return system;
    return std::string(sentence) + ": " + system;
}

StartCheck unpack_first() {
    return {StartCheck::Verdict::inside_archive, "Archiv zuerst entpacken",
            "Sendefang wurde im ZIP-Archiv gestartet. Dafür wurde es nur in einen vorübergehenden "
            "Ordner entpackt, der später gelöscht wird – und mit ihm alles, was Sendefang dort "
            "ablegt: FFmpeg, die Downloads und die Einstellungen.\n\n"
            "Entpacken Sie das Archiv zuerst: mit der rechten Maustaste auf das Archiv klicken und "
            "„Alle extrahieren …“ wählen. Starten Sie Sendefang dann aus dem entpackten Ordner."};
}

StartCheck own_folder_unwritable(const std::error_code& ec, const fs::path& root) {
    std::string message = "Sendefang kann in seinem eigenen Ordner nicht schreiben (" + reason_text(ec) +
                          "). Entpacken Sie Sendefang in einen Ordner, der Ihnen gehört, etwa unter "
                          "Dokumente oder auf dem Desktop.\n\nOrdner: " +
                          text::path_to_utf8(root);
    if constexpr (config::NATIVE_PATH_STYLE == config::PathStyle::windows)
        message += "\n\nLiegt Sendefang schon in einem solchen Ordner, sperrt vermutlich der "
                   "„Überwachte Ordnerzugriff“ von Windows das Schreiben; was dann hilft, steht in "
                   "„LIESMICH.txt“.";
    return {StartCheck::Verdict::unwritable, "Ordner nicht beschreibbar", std::move(message)};
}

StartCheck prepare_installation(const config::InstallPaths& paths, const std::optional<fs::path>& temp_dir) {
    if (temp_dir && inside_archive_temp(text::path_to_utf8(paths.BASE_DIR), text::path_to_utf8(*temp_dir),
                                        config::NATIVE_PATH_STYLE))
        return unpack_first();

    std::error_code ec;
    if (paths.layout == config::Layout::installed) {
        // The user's own folders: nothing to move the program for. A folder
        // that cannot be made shows its fault where it is used (a download)
        // or, for the setting, not at all.
        fs::create_directories(paths.DEFAULT_DOWNLOAD_DIR, ec);
        fs::create_directories(paths.ROOT_DIR, ec);
        return {};
    }
    fs::create_directories(paths.DEFAULT_DOWNLOAD_DIR, ec);
    if (ec) return is_unwritable(ec) ? own_folder_unwritable(ec, paths.ROOT_DIR) : StartCheck{};
    // The folder may have been there before: FFmpeg and the setting go beside it.
    ec = try_writing_in(paths.ROOT_DIR);
    if (ec && is_unwritable(ec)) return own_folder_unwritable(ec, paths.ROOT_DIR);
    return {};
}

}  // namespace app
