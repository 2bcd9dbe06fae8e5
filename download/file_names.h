#pragma once

// How an episode's file is named: from its record, and then made storable on
// the file system it goes to.

#include "catalogue/episode.h"

#include <string>
#include <string_view>

namespace download {

// Makes a text usable as part of a file name: the nine characters \ / : * ? " < > |
// become underscores, white space goes from both ends, and control characters
// (and bytes that are not UTF-8) inside become underscores too.
std::string sanitize_filename(std::string_view name);

// The parts of an episode's file name, each already sanitized.
struct EpisodeName {
    std::string title;  // "Episode_{row + 1}" when the record has no title
    std::string show;
    std::string date;
    std::string base;   // "{show} - {title} ({date})", leaving out what is empty
};
EpisodeName episode_name(const catalogue::Episode& record, long row);

#ifdef _WIN32
inline constexpr bool WINDOWS_FILE_NAMES = true;
#else
inline constexpr bool WINDOWS_FILE_NAMES = false;
#endif

// "{base}.{ext}" made storable in `folder` (UTF-8, absolute for the path rule):
// - Windows: no reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with
//   or without an extension, any case; such a name gets a leading underscore),
//   at most 255 UTF-16 units, and the whole path within MAX_PATH unless the
//   folder carries the long-path prefix;
// - elsewhere: at most 255 bytes.
// A name too long is cut at a code point, keeping the date part and the extension.
std::string file_name(const EpisodeName& name, std::string_view ext, std::string_view folder,
                      bool windows = WINDOWS_FILE_NAMES);

}  // namespace download
