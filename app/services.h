#pragma once

// The real services put together in one place, without the toolkit, for the
// program and the benchmarks alike: the catalogue search and the media
// downloader with the ffmpeg resolved at start.

#include "download/job.h"
#include "results/pages.h"

#include <filesystem>

namespace app {

results::SearchFn catalogue_search();

// Downloads run `ffmpeg` (empty: none, and every conversion says so).
download::Downloader media_downloader(std::filesystem::path ffmpeg);

}  // namespace app
