#pragma once

// Unpacking a ZIP archive held in memory into a folder.

#include <filesystem>
#include <string_view>

namespace ffmpeg {

// Extracts every entry, in the order of the archive's central directory,
// beneath `folder` (which must exist). Names are made relative by
// relative_entry_name; a file entry whose name is then empty fails, a folder
// entry creates its folder, missing parents are created, and a file replaces
// one of the same name. Each file is written under a temporary name and
// renamed when complete (platform::FileReplacement); Unix permission bits recorded in the archive are kept
// without the set-id and sticky bits (the umask applies).
//
// Fails (ffmpeg::Error) on a damaged archive, an encrypted entry, a
// symbolic-link entry, a path that would pass through a link, or a write
// error. Entries unpacked before the failure stay.
void unpack_zip(std::string_view archive, const std::filesystem::path& folder, bool windows_rules);

}  // namespace ffmpeg
