// Prints the installation paths of wherever this executable lies; the paths
// test runs copies and links of it from other folders. With the argument
// "installed", those of the installed layout for the user it runs as.
#include "config/paths.h"
#include "text/path.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    const bool installed = argc > 1 && std::string_view(argv[1]) == "installed";
    const config::InstallPaths p =
        config::InstallPaths::for_running_executable(installed ? config::Layout::installed : config::Layout::portable);
    std::printf("BASE_DIR=%s\nROOT_DIR=%s\nCONFIG_FILE=%s\n", text::path_to_utf8(p.BASE_DIR).c_str(),
                text::path_to_utf8(p.ROOT_DIR).c_str(), text::path_to_utf8(p.CONFIG_FILE).c_str());
    if (installed) std::printf("DEFAULT_DOWNLOAD_DIR=%s\n", text::path_to_utf8(p.DEFAULT_DOWNLOAD_DIR).c_str());
    return 0;
}
