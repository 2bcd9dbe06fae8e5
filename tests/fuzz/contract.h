#pragma once

// A broken contract ends the run the way libFuzzer records a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.h"

namespace fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "contract broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) broken(what, detail);
}

inline bool is_utf8(std::string_view text) { return text::decode_utf8(text).has_value(); }

}  // namespace fuzz
