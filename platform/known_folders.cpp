/*
 * Rewrites a Windows path purely as text, trying the UNC form first and the drive form second.
 */
#include "platform/known_folders.h"

namespace platform {

std::string strip_extended_prefix(std::string_view p) {
    const auto is_drive = [](std::string_view s) {
        return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
    };
    if (p.size() >= 8 && p.substr(0, 4) == "\\\\?\\" && (p[4] == 'U' || p[4] == 'u') &&
        (p[5] == 'N' || p[5] == 'n') && (p[6] == 'C' || p[6] == 'c') && p[7] == '\\')
        return "\\\\" + std::string(p.substr(8));
    // Six characters are the prefix plus "C:". Other extended names, such as a volume's, keep
    // their prefix.
    if (p.size() >= 6 && p.substr(0, 4) == "\\\\?\\" && is_drive(p.substr(4)))
        return std::string(p.substr(4));
    return std::string(p);
}

}  // namespace platform
