// libzip, opened when the first FFmpeg archive is unpacked (Linux), as
// libcurl is on the first request: linked, it brings libcrypto and libbz2,
// about 0.6 MB of the window at rest. These definitions stand in for the
// functions ffmpeg/unpack.cpp calls; without the library the archive does not
// open and zip_error_strerror says why.
#include <zip.h>

#include "platform/library_on_demand.h"

#define SENDEFANG_ZIP_FUNCTIONS(X) \
    X(zip_error_init) \
    X(zip_error_fini) \
    X(zip_error_strerror) \
    X(zip_source_buffer_create) \
    X(zip_source_free) \
    X(zip_open_from_source) \
    X(zip_discard) \
    X(zip_strerror) \
    X(zip_get_num_entries) \
    X(zip_stat_init) \
    X(zip_stat_index) \
    X(zip_file_get_external_attributes) \
    X(zip_fopen_index) \
    X(zip_fread) \
    X(zip_fclose) \
    X(zip_file_strerror)

namespace {

struct Library {
#define SENDEFANG_FIELD(name) decltype(&::name) name = nullptr;
    SENDEFANG_ZIP_FUNCTIONS(SENDEFANG_FIELD)
#undef SENDEFANG_FIELD
};

platform::LibraryOnDemand& opener() {
    static platform::LibraryOnDemand zip("libzip.so.4");
    return zip;
}

// The opened library, or null; the first caller opens it.
const Library* library() {
    static const Library* const opened = []() -> const Library* {
        static Library lib;
#define SENDEFANG_FIND(name) opener().find(lib.name, #name);
        SENDEFANG_ZIP_FUNCTIONS(SENDEFANG_FIND)
#undef SENDEFANG_FIND
        return opener().ok() ? &lib : nullptr;
    }();
    return opened;
}

}  // namespace

extern "C" {

// Only the library's own functions read an error it did not set up.
void zip_error_init(zip_error_t* error) {
    if (const Library* l = library()) l->zip_error_init(error);
}

void zip_error_fini(zip_error_t* error) {
    if (const Library* l = library()) l->zip_error_fini(error);
}

const char* zip_error_strerror(zip_error_t* error) {
    const Library* l = library();
    return l ? l->zip_error_strerror(error) : opener().failure().c_str();
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t length, int freep, zip_error_t* error) {
    const Library* l = library();
    return l ? l->zip_source_buffer_create(data, length, freep, error) : nullptr;
}

void zip_source_free(zip_source_t* source) {
    if (source) library()->zip_source_free(source);
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    return library()->zip_open_from_source(source, flags, error);  // a source means the library is open
}

void zip_discard(zip_t* archive) {
    library()->zip_discard(archive);
}

const char* zip_strerror(zip_t* archive) {
    return library()->zip_strerror(archive);
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    return library()->zip_get_num_entries(archive, flags);
}

void zip_stat_init(zip_stat_t* stat) {
    if (const Library* l = library()) l->zip_stat_init(stat);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
    return library()->zip_stat_index(archive, index, flags, stat);
}

int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system,
                                     zip_uint32_t* attributes) {
    return library()->zip_file_get_external_attributes(archive, index, flags, system, attributes);
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    return library()->zip_fopen_index(archive, index, flags);
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t length) {
    return library()->zip_fread(file, buffer, length);
}

int zip_fclose(zip_file_t* file) {
    return library()->zip_fclose(file);
}

const char* zip_file_strerror(zip_file_t* file) {
    return library()->zip_file_strerror(file);
}

}  // extern "C"
