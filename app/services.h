#pragma once

// The real services of the window, put together in one place: the catalogue
// search, the system's browser and bell, the media downloader, the local
// calendar date and the completion sound.

#include "ui/main_window.h"

#include <filesystem>

namespace app {

// Downloads run the ffmpeg resolved at start (empty: none, and every
// conversion says so).
ui::WindowServices default_services(std::filesystem::path ffmpeg);

}  // namespace app
