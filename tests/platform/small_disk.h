#pragma once

// A file system of 700 KiB that fills up, for tests of what a full disk
// does, on Linux. A child process mounts a tmpfs over a folder in a mount
// namespace of its own (`unshare -rm`: as root or not) and waits; the test
// reaches that file system through /proc/<child>/root, and it vanishes with
// the child. Elsewhere, or where the system allows no such namespace,
// `unavailable` says why.

#include "platform/subprocess.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace test_support {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& size = "700k") {
#ifdef _WIN32
        (void)size;
        unavailable = "no tmpfs on Windows";
#else
        namespace fs = std::filesystem;
        const fs::path mount_point = dir_.path / "mnt";
        const fs::path pid_file = dir_.path / "pid";
        fs::create_directory(mount_point);
        const fs::path sh = "/bin/sh";
        {
            platform::subprocess::Process check(sh, {"sh", "-c", "unshare -rm true"});
            if (check.wait() != 0) {
                unavailable = "no mount namespace (unshare -rm): " + check.last_error_line();
                return;
            }
        }
        // One process from unshare to sleep, so killing the child ends it all.
        const std::string script = "mount -t tmpfs -o size=" + size + " sendefang-small '" + mount_point.string() +
                                   "' && echo $$ > '" + pid_file.string() + "' && exec sleep 3600";
        holder_ = std::make_unique<platform::subprocess::Process>(
            sh, std::vector<std::string>{"sh", "-c", "exec unshare -rm sh -c \"$0\"", script});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string pid;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(pid_file);
            if (std::getline(in, pid) && !pid.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid.empty()) {
            holder_->kill();
            holder_->wait();
            unavailable = "cannot mount a tmpfs: " + holder_->last_error_line();
            return;
        }
        path = fs::path("/proc") / pid / "root" / mount_point.relative_path();
#endif
    }

    // The small file system's root, empty while `unavailable` says why.
    std::filesystem::path path;
    std::string unavailable;

private:
    TempDir dir_{"sendefang-small-disk"};
    std::unique_ptr<platform::subprocess::Process> holder_;
};

}  // namespace test_support
