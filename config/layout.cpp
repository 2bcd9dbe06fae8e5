// The only file that sees the build's layout choice (SENDEFANG_LAYOUT), so
// changing it rebuilds this one file.
#include "config/paths.h"

#ifndef SENDEFANG_INSTALLED_LAYOUT
#error "SENDEFANG_INSTALLED_LAYOUT is set by the build"
#endif

namespace config {

Layout built_layout() {
    return SENDEFANG_INSTALLED_LAYOUT ? Layout::installed : Layout::portable;
}

}  // namespace config
