/*
 * Turns a stored entry name into a relative path joined by forward slashes. Under Windows rules a
 * drive or share prefix is cut off first; the rest is then split at separators, each part is
 * filtered and cleaned on its own, and the survivors are joined. Nothing is looked up on disk, and
 * a name with no usable part gives an empty string.
 */
#include "ffmpeg/archive_names.h"

#include "text/ascii.h"

#include <vector>

namespace ffmpeg {

namespace {

bool is_separator(char c, bool windows_rules) {
    return c == '/' || (windows_rules && c == '\\');
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The prefix must be given in upper case, since only the text is converted.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::ascii_upper(text.substr(0, prefix.size())) == prefix;
}

// The length of a leading drive letter or network-share prefix, 0 if none.
size_t windows_prefix_length(std::string_view name) {
    const auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (name.size() >= 2 && sep(name[0]) && sep(name[1])) {
        // \\server\share, \\?\UNC\server\share, and device forms such as \\?\C: or \\.\pipe
        size_t start = 2;
        if (name.size() >= 8 && name[2] == '?' && sep(name[3]) && starts_with_ignoring_case(name.substr(4), "UNC") &&
            sep(name[7])) {
            start = 8;
        }
        // A server part and a share part, neither empty; anything less is no prefix,
        // and its separators are dropped as leading ones.
        size_t server_end = start;
        while (server_end < name.size() && !sep(name[server_end])) ++server_end;
        if (server_end == start || server_end == name.size()) return 0;
        size_t share_end = server_end + 1;
        while (share_end < name.size() && !sep(name[share_end])) ++share_end;
        if (share_end == server_end + 1) return 0;
        return share_end;
    }
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return 2;
    return 0;
}

}  // namespace

std::string relative_entry_name(std::string_view stored_name, bool windows_rules) {
    std::string_view rest = stored_name;
    if (windows_rules) rest.remove_prefix(windows_prefix_length(rest));

    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && !is_separator(rest[j], windows_rules)) ++j;
        std::string part(rest.substr(i, j - i));
        i = j + 1;
        // A ".." is dropped, not resolved, so a/../b becomes a/b and no part can climb upwards.
        if (part.empty() || part == "." || part == "..") continue;
        if (windows_rules) {
            for (char& c : part) {
                switch (c) {
                    case ':': case '<': case '>': case '|': case '"': case '?': case '*':
                        c = '_';
                        break;
                    default:
                        break;
                }
            }
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
            // Stripping can use up a part the earlier test let through, such as "..." or ".. ".
            if (part.empty()) continue;
        }
        parts.push_back(std::move(part));
    }

    std::string out;
    for (const std::string& part : parts) {
        // Testing the output, not the index, keeps the result from starting with a slash.
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace ffmpeg
