#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with its
// contents, also where a test took the owner's permissions away. `stem`
// (UTF-8) begins its name.
class TempDir {
public:
    explicit TempDir(const std::string& stem = "sendefang-test") {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = stem + "-" + std::to_string(random());
            const fs::path candidate =
                fs::temp_directory_path() / fs::path(std::u8string(name.begin(), name.end()));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                path = fs::canonical(candidate);
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder");
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

}  // namespace test_support
