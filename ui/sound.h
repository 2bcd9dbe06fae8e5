#pragma once

#include <filesystem>

namespace ui {

// Starts playing a WAV file without waiting for its end; any failure is ignored.
void play_wav(const std::filesystem::path& wav);

}  // namespace ui
