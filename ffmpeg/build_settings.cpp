// The archive location and digest come from the build (SENDEFANG_FFMPEG_URL,
// SENDEFANG_FFMPEG_SHA256); only this file sees them, so changing them
// rebuilds this one file.
#include "ffmpeg/provision.h"

#ifndef SENDEFANG_FFMPEG_URL
#error "SENDEFANG_FFMPEG_URL is set by the build"
#endif
#ifndef SENDEFANG_FFMPEG_SHA256
#error "SENDEFANG_FFMPEG_SHA256 is set by the build"
#endif

namespace ffmpeg {

Settings program_settings(const config::InstallPaths& paths) {
    Settings settings;
    settings.ffmpeg_dir = paths.FFMPEG_DIR;
    settings.ready_marker = paths.FFMPEG_FLAG;
    settings.archive_url = SENDEFANG_FFMPEG_URL;
    settings.archive_sha256 = SENDEFANG_FFMPEG_SHA256;
    settings.system_only = paths.layout == config::Layout::installed;
    return settings;  // the system's trust store
}

}  // namespace ffmpeg
