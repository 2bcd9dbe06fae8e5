// Prints the installation paths of wherever this executable lies; the paths
// test runs copies and links of it from other folders.
#include "app/paths.h"
#include "text/path.h"

#include <cstdio>

int main() {
    const app::InstallPaths p = app::InstallPaths::for_running_executable();
    std::printf("BASE_DIR=%s\nROOT_DIR=%s\nCONFIG_FILE=%s\n", text::path_to_utf8(p.BASE_DIR).c_str(),
                text::path_to_utf8(p.ROOT_DIR).c_str(), text::path_to_utf8(p.CONFIG_FILE).c_str());
    return 0;
}
