#pragma once

#include "config/paths.h"

#include <string>

namespace config {

// The remembered download folder (UTF-8), or DEFAULT_DOWNLOAD_DIR when it is
// missing or unusable. Never fails.
std::string load_download_dir(const InstallPaths& paths);

// Stores the folder; failures are swallowed and never leave a half-written file.
void save_download_dir(const InstallPaths& paths, const std::string& folder);

}  // namespace config
