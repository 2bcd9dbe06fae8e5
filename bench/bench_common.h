#pragma once

// Small helpers the download benchmarks share: clocks, the children's CPU
// time, medians, running a program to its end.

#include "platform/subprocess.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the children reaped so far (ffmpeg, curl, and what xargs
// reaped of its own).
inline double children_cpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

// What nproc says: the cores this process may run on.
inline unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// args[0] is the program's own name.
inline void run_args(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    platform::subprocess::Process p(exe, args);
    if (const int code = p.wait(); code != 0)
        throw std::runtime_error(exe.string() + " failed (" + std::to_string(code) + "): " + p.last_error_line());
}

inline void run(const std::filesystem::path& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe.string());
    run_args(exe, args);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace bench
