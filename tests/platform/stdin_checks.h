#pragma once

// Checks of a child's standard input that the POSIX and the Windows tests
// share; only the child differs.

#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>

namespace stdin_checks {

// 3 MiB of random bytes.
inline std::string random_data() {
    std::string data(3 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// Writes `data` in uneven pieces, as the download hands them over, then ends the input.
inline void feed_in_pieces(platform::subprocess::Process& p, std::string_view data) {
    std::mt19937 random(11);
    for (size_t pos = 0; pos < data.size();) {
        const size_t n = std::min<size_t>(data.size() - pos, 1 + random() % 100000);
        ASSERT_TRUE(p.write_stdin(data.substr(pos, n))) << "at byte " << pos;
        pos += n;
    }
    p.close_stdin();
}

// Keeps writing to a child that closed its input: the writes must start to
// fail within 10 s, without ending this process.
inline bool writes_start_to_fail(platform::subprocess::Process& p) {
    const std::string block(64 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
        if (!p.write_stdin(block)) return true;
    return false;
}

}  // namespace stdin_checks
