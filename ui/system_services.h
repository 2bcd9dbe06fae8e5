#pragma once

// The window's services that are the system's own: the browser, the bell,
// the completion sound, the taskbar button and the local calendar date.

#include "ui/main_window.h"

namespace ui {

// The window's services with the installation's paths, the search and the
// downloader the caller wires (app/services.h) and the system's own for the rest.
WindowServices system_services(config::InstallPaths paths, SearchFn search, download::Downloader download);

}  // namespace ui
