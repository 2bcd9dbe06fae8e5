/*
 * Opens a shared library on construction and looks up functions by name, gathering what is missing
 * in one text; after a failed opening the loader's reason stays there alone.
 */
#include "platform/library_on_demand.h"

#include <dlfcn.h>

namespace platform {

LibraryOnDemand::LibraryOnDemand(const char* soname) : _soname(soname) {
    _handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!_handle) {
        const char* why = dlerror();
        _failure = why ? why : _soname + " cannot be opened";
    }
}

void* LibraryOnDemand::address(const char* name) {
    if (!_handle) return nullptr;
    void* found = dlsym(_handle, name);
    // Two misses read "X lacks f, g": only the first names the library.
    if (!found) _failure += (_failure.empty() ? _soname + " lacks " : std::string(", ")) + name;
    return found;
}

}  // namespace platform
