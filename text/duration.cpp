#include "text/duration.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace text {

std::string fmt_duration(double secs) {
    // Zero is tested before the fraction is dropped, so half a second shows as 0:00.
    // Negative, non-finite or absurdly large values come only from a broken reply.
    if (secs == 0 || !std::isfinite(secs) || secs < 0 || secs >= 1e15) return {};
    const auto whole = static_cast<std::int64_t>(secs);
    const std::int64_t h = whole / 3600, m = whole % 3600 / 60, s = whole % 60;
    char buf[48];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(s));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m),
                      static_cast<long long>(s));
    return buf;
}

}  // namespace text
