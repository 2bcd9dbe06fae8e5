#pragma once

// The real services of the window, put together in one place: the catalogue
// search, the system's browser and bell, the media downloader, the local
// calendar date and the completion sound.

#include "ui/main_window.h"

namespace app {

ui::WindowServices default_services();

}  // namespace app
