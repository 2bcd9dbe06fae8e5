// The thin Windows call beside the rules in system_proxy.cpp.
#include "platform/system_proxy.h"

#include "platform/utf16.h"

#include <windows.h>
#include <winhttp.h>

namespace platform::system_proxy {

std::optional<Setting> current_user_setting() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    // Each text is the caller's to free, also the ones not used.
    auto take = [](LPWSTR text) {
        std::string out;
        if (text) {
            out = utf16::narrow(text);
            GlobalFree(text);
        }
        return out;
    };
    Setting setting;
    setting.proxy = take(config.lpszProxy);
    setting.bypass = take(config.lpszProxyBypass);
    take(config.lpszAutoConfigUrl);  // automatic configuration is not followed
    if (setting.proxy.empty()) return std::nullopt;
    return setting;
}

}  // namespace platform::system_proxy
