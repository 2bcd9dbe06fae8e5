// The thin Windows calls beside the rules in system_proxy.cpp.
#include "platform/system_proxy.h"

#include "platform/utf16.h"

#include <windows.h>
#include <winhttp.h>

namespace platform::system_proxy {

namespace {

// Each text WinHTTP hands over is the caller's to free, also the ones not used.
std::string take(LPWSTR text) {
    std::string out;
    if (text) {
        out = utf16::narrow(text);
        GlobalFree(text);
    }
    return out;
}

}  // namespace

std::optional<Setting> current_user_setting() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    Setting setting;
    setting.proxy = take(config.lpszProxy);
    setting.bypass = take(config.lpszProxyBypass);
    setting.auto_config_url = take(config.lpszAutoConfigUrl);
    setting.auto_detect = config.fAutoDetect != FALSE;
    if (setting.proxy.empty() && setting.auto_config_url.empty() && !setting.auto_detect) return std::nullopt;
    return setting;
}

Answer ask_system(const Source& source, const std::string& address) {
    // One session for the whole run: WinHTTP keeps what it fetched there.
    static const HINTERNET session =
        WinHttpOpen(L"Sendefang", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    const std::optional<std::wstring> url = utf16::widen(address);
    const std::optional<std::wstring> script = utf16::widen(source.script_url);
    if (!session || !url || !script) return {Answer::Kind::failed, ""};

    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (source.kind == Source::Kind::detection) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script->c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;  // a script behind the domain login
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session, url->c_str(), &options, &info)) {
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_AUTODETECTION_FAILED || error == ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT)
            return {Answer::Kind::no_script, ""};
        return {Answer::Kind::failed, ""};  // the script failed for this address
    }
    std::string proxies = take(info.lpszProxy);
    take(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) proxies.clear();  // directly
    return {Answer::Kind::proxies, std::move(proxies)};
}

}  // namespace platform::system_proxy
