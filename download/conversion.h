#pragma once

// Converting an episode from its part: fed to ffmpeg while the part still
// grows (when ffmpeg can read the format as a stream), else from the whole
// file once it is complete; then the converted file is flushed and given its
// final name. Runs on a conversion thread (conversions.h); the fetch on the
// job's thread tells it through the work's Feed how far the part has grown.

#include "download/work.h"

namespace download {

// The conversion's task: waits for the part as the feed tells, converts it
// and reports through work.done, unless the fetch failed (it reports then).
void convert(Work& work);

}  // namespace download
