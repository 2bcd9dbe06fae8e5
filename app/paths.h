#pragma once

#include <filesystem>

namespace app {

// Where the portable installation keeps its files; fixed once per run.
struct InstallPaths {
    std::filesystem::path BASE_DIR;              // folder of the running executable
    std::filesystem::path ROOT_DIR;              // its parent (BASE_DIR itself at a root)
    std::filesystem::path FFMPEG_DIR;
    std::filesystem::path FFMPEG_FLAG;
    std::filesystem::path DEFAULT_DOWNLOAD_DIR;
    std::filesystem::path CONFIG_FILE;
    std::filesystem::path SOUND_FILE;

    static InstallPaths for_program_folder(const std::filesystem::path& base_dir);
};

// The running executable's real location, links resolved.
std::filesystem::path executable_path();

// Set once at start (tests point it at a temporary installation).
void init_paths(const InstallPaths& paths);
const InstallPaths& paths();

}  // namespace app
