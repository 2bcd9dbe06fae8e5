#pragma once

// Whether the tests run under Wine rather than on Windows, for the few
// checks whose outcome Wine's own libraries decide.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, as libcurl wants it
#include <windows.h>
#endif

namespace test_support {

inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace test_support
