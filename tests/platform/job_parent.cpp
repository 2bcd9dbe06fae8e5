// Starts one child through platform::subprocess and ends at once without
// waiting for it, as the program does when it is closed mid-conversion.
// The Windows test checks that the child ended with it.
//
//   job_parent PROBE PIDFILE

#include "platform/subprocess.h"
#include "text/path.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path probe = argv[1];
    const std::filesystem::path pid_file = argv[2];
    // Left running on purpose: no destructor gets to kill it.
    auto* child = new platform::subprocess::Process(probe, {"child_probe", "pid-sleep", text::path_to_utf8(pid_file), "30000"});
    (void)child;
    // Until the child has written its id, so the test knows whom to look for.
    std::error_code ec;
    for (int i = 0; i < 500 && !(std::filesystem::file_size(pid_file, ec) > 0 && !ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(0);
}
