#include "download/file_names.h"

#include "text/ascii.h"
#include "text/utf8.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace download {
namespace {

using text::CodePoint;
using text::NOT_UTF8;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Names Windows keeps for devices, whatever follows a dot.
bool is_reserved_on_windows(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && (stem.back() == ' ')) stem.remove_suffix(1);
    const std::string upper = text::ascii_upper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0))
        return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    // Windows also reserves the superscript digits one to three.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
           digit == "\u00b2" || digit == "\u00b3";
}

constexpr size_t NAME_MAX_BYTES = 255;     // ext4, btrfs, xfs ... per name
constexpr size_t NAME_MAX_UTF16 = 255;     // NTFS, exFAT, FAT long names
constexpr size_t WINDOWS_MAX_PATH = 259;   // MAX_PATH less its terminating null

bool has_long_path_prefix(std::string_view folder) { return folder.starts_with("\\\\?\\"); }

// UTF-16 units a Windows name may have in this folder.
size_t windows_name_budget(std::string_view folder) {
    if (has_long_path_prefix(folder)) return NAME_MAX_UTF16;
    const bool separated = folder.empty() || folder.back() == '\\' || folder.back() == '/';
    const size_t used = text::utf16_length(folder) + (separated ? 0 : 1);
    return std::min(NAME_MAX_UTF16, used < WINDOWS_MAX_PATH ? WINDOWS_MAX_PATH - used : 0);
}

bool fits(std::string_view name, std::string_view folder, bool windows) {
    return windows ? text::utf16_length(name) <= windows_name_budget(folder) : name.size() <= NAME_MAX_BYTES;
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
    std::string replaced(name);
    for (char& c : replaced)
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    const std::string trimmed = text::trim(replaced);
    std::string out;
    out.reserve(trimmed.size());
    for (const CodePoint& u : text::code_points(trimmed)) {
        if (u.cp == NOT_UTF8 || is_control(u.cp))
            out.push_back('_');
        else
            out.append(u.bytes);
    }
    return out;
}

EpisodeName episode_name(const catalogue::Episode& record, long row) {
    EpisodeName n;
    n.title = sanitize_filename(record.title);
    // A title of white space only would leave "{show} - " dangling.
    if (n.title.empty()) n.title = "Episode_" + std::to_string(row + 1);
    n.show = sanitize_filename(record.show);
    n.date = sanitize_filename(record.publish_date);
    n.base = n.show.empty() ? n.title : n.show + " - " + n.title;
    if (!n.date.empty()) n.base += " (" + n.date + ")";
    return n;
}

std::string file_name(const EpisodeName& name, std::string_view ext, std::string_view folder,
                      bool windows) {
    const std::string date_part = name.date.empty() ? "" : " (" + name.date + ")";
    const std::string tail = date_part + "." + std::string(ext);
    std::string stem = name.base;
    if (!date_part.empty() && stem.ends_with(date_part)) stem.resize(stem.size() - date_part.size());

    auto assemble = [&](std::string_view s) {
        std::string whole = std::string(s) + tail;
        if (windows && is_reserved_on_windows(whole)) whole.insert(0, "_");
        return whole;
    };
    std::string whole = assemble(stem);
    if (fits(whole, folder, windows)) return whole;

    // The longest stem the limit allows, cut at a code point; step back further
    // only if trimming or a reserved name's underscore needs it.
    const std::vector<CodePoint> units = text::code_points(stem);
    if (units.empty()) return whole;
    auto size_of = [windows](const CodePoint& u) -> size_t {
        if (!windows) return u.bytes.size();
        return u.cp != NOT_UTF8 && u.cp > 0xFFFF ? 2 : 1;
    };
    size_t budget = windows ? windows_name_budget(folder) : NAME_MAX_BYTES;
    const size_t tail_size = windows ? text::utf16_length(tail) : tail.size();
    budget = budget > tail_size ? budget - tail_size : 0;
    size_t keep = 0;
    for (size_t used = 0; keep < units.size() && used + size_of(units[keep]) <= budget; ++keep)
        used += size_of(units[keep]);
    for (keep = std::max<size_t>(keep, 1); keep >= 1; --keep) {
        std::string cut;
        for (size_t i = 0; i < keep; ++i) cut.append(units[i].bytes);
        cut = text::trim(cut);  // no blank left dangling before the date
        if (cut.empty()) continue;
        whole = assemble(cut);
        if (fits(whole, folder, windows) || keep == 1) break;
    }
    return whole;  // if even this does not fit, the downloader reports it
}

}  // namespace download
