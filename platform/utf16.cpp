/*
 * Each conversion asks Windows for the needed length first and then fills a string of exactly that
 * size; without _WIN32 nothing here is compiled.
 */
#include "platform/utf16.h"

#ifdef _WIN32

#include <windows.h>

namespace platform::utf16 {

std::optional<std::wstring> widen(std::string_view text) {
    // Windows rejects a length of 0, so without this line empty text would come back as nullopt,
    // like invalid UTF-8.
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace platform::utf16

#endif
