#pragma once

// A job of eight episodes through the window's runner against xargs running
// curl then ffmpeg per episode, one per core (download_batch.cpp).

#include <filesystem>

namespace bench {

// Makes the episodes in `dir`, measures at full speed and through a shared
// 4 MB/s line, prints the figures; false when a target was missed.
bool download_batch(const std::filesystem::path& dir, const std::filesystem::path& curl,
                    const std::filesystem::path& ffmpeg);

}  // namespace bench
