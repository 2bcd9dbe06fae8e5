/*
 * Reads, sets and removes the process's variables, with one set of functions for Windows and one
 * for other systems. The Windows set converts names and values to UTF-16 and throws when that
 * fails; the other hands the bytes to the C library unchanged.
 */
#include "platform/environment.h"

#include "platform/utf16.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <vector>
#endif

namespace platform {

#ifdef _WIN32

namespace {

std::wstring widen(std::string_view text) {
    auto wide = utf16::widen(text);
    if (!wide) throw std::system_error(ERROR_NO_UNICODE_TRANSLATION, std::system_category(), "UTF-8");
    return std::move(*wide);
}

}  // namespace

std::optional<std::string> get_environment(std::string_view name) {
    const std::wstring wname = widen(name);
    // For an empty value the second call below returns 0 too, and the last error alone tells it
    // from a missing variable, so an older ERROR_ENVVAR_NOT_FOUND must not linger.
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buffer(size);
    while (true) {
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success n leaves out the terminator; when the buffer is too small, n is the size
        // needed with it. "abc" asks for 4 and returns 3; had it grown to "abcdef", n would be 7
        // and the loop reads again.
        if (n < buffer.size()) return utf16::narrow(std::wstring_view(buffer.data(), n));
        buffer.resize(n);  // it grew meanwhile
    }
}

void set_environment(std::string_view name, std::string_view value) {
    const std::wstring wname = widen(name);
    const std::wstring wvalue = widen(value);
    // The system's block is what CreateProcess hands on; the C runtime keeps a
    // copy of its own for _wgetenv, so both are updated.
    if (!SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "SetEnvironmentVariableW");
    }
    // _wputenv_s takes an empty value as a request to remove the variable, which would undo the
    // empty value just set.
    if (!wvalue.empty()) _wputenv_s(wname.c_str(), wvalue.c_str());
}

void unset_environment(std::string_view name) {
    const std::wstring wname = widen(name);
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
}

#else

std::optional<std::string> get_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    // Copied at once, since a later setenv or unsetenv may invalidate getenv's pointer.
    return std::string(value);
}

void set_environment(std::string_view name, std::string_view value) {
    // The 1 lets setenv replace a value that is already there.
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "setenv");
    }
}

void unset_environment(std::string_view name) {
    ::unsetenv(std::string(name).c_str());
}

#endif

}  // namespace platform
