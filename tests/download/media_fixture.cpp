// Every fsync of the test process, to see that the converted file reached
// the disk before its rename.
#include "tests/download/media_fixture.h"

std::mutex synced_mutex;
std::vector<Synced> synced;

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        std::lock_guard lock(synced_mutex);
        synced.push_back({st.st_ino, st.st_size, std::filesystem::path(path).filename().string()});
    }
    return real(fd);
}
