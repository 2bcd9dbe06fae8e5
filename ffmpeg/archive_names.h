#pragma once

// Where an archive entry may land beneath the folder it is unpacked into.

#include <string>
#include <string_view>

namespace ffmpeg {

// The stored name of an entry made relative: '/' (with windows_rules also '\')
// separates parts; leading separators, and with windows_rules a drive letter
// ("C:") or a network-share prefix ("\\server\share", "\\?\C:",
// "\\?\UNC\server\share"), are dropped; empty parts and the parts "." and ".."
// are removed. With windows_rules, further, each of : < > | " ? * becomes '_',
// trailing dots and blanks are cut from every part, and parts left empty are
// dropped. The parts are joined by '/'; empty when nothing remains.
std::string relative_entry_name(std::string_view stored_name, bool windows_rules);

}  // namespace ffmpeg
