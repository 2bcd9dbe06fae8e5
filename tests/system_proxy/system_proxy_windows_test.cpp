// The Windows program's requests under the user's proxy setting, as the
// system's Internet settings keep it: each test writes DefaultConnectionSettings
// into the registry, starts a loopback CONNECT proxy there, and sees the
// catalogue, the media and the FFmpeg fetch go through it, unless the bypass
// list or a proxy variable says otherwise; with a set-up script (a PAC file
// from a loopback server) the script decides, through Wine's own
// WinHttpGetProxyForUrl, and when it fails the fixed proxy does.
#include "tests/support/wine.h"  // winsock2.h before windows.h

#include "catalogue/gql.h"
#include "download/media.h"
#include "ffmpeg/provision.h"
#include "platform/https_client.h"
#include "platform/system_proxy.h"
#include "platform/sha256.h"
#include "tests/ffmpeg/helpers.h"
#include "tests/platform/windows_helpers.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace proxy = platform::system_proxy;
using test_support::ConnectProxy;
using test_support::LoopbackServer;
using testing::ElementsAre;

const wchar_t* const INTERNET_SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// DefaultConnectionSettings as the Internet settings dialog writes it:
// version, counter, flags, then proxy, bypass list and configuration
// address, each as a length and its ANSI bytes, then 28 zero bytes.
std::string connection_settings(std::uint32_t flags, const std::string& proxy_text, const std::string& bypass,
                                const std::string& script) {
    std::string out;
    auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto text = [&](const std::string& t) {
        u32(static_cast<std::uint32_t>(t.size()));
        out += t;
    };
    u32(0x46);
    u32(1);
    u32(flags);
    text(proxy_text);
    text(bypass);
    text(script);
    out += std::string(28, '\0');
    return out;
}

// The flags of DefaultConnectionSettings: "Proxyserver verwenden",
// "Setupskript verwenden", "Einstellungen automatisch erkennen".
constexpr std::uint32_t DIRECT = 1, FIXED_PROXY = 2, SCRIPT = 4, DETECTION = 8;

// The current user's setting for as long as this lives. A script's address
// goes into DefaultConnectionSettings and, as the settings dialog keeps it
// too, into AutoConfigURL; Wine's WinHTTP reads only the former.
class RegistryProxy {
public:
    RegistryProxy(std::uint32_t flags, const std::string& proxy_text, const std::string& bypass = "",
                  const std::string& script = "") {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr) !=
                ERROR_SUCCESS ||
            RegCreateKeyExW(HKEY_CURRENT_USER, INTERNET_SETTINGS, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &settings_,
                            nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot open the Internet settings' key");
        const std::string value = connection_settings(flags, proxy_text, bypass, script);
        if (RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY,
                           reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size())) !=
            ERROR_SUCCESS)
            throw std::runtime_error("cannot write DefaultConnectionSettings");
        if (!script.empty()) {
            const std::wstring url(script.begin(), script.end());  // ASCII
            if (RegSetValueExW(settings_, L"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(url.c_str()),
                               static_cast<DWORD>((url.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
                throw std::runtime_error("cannot write AutoConfigURL");
        }
    }
    ~RegistryProxy() {
        RegDeleteValueW(key_, L"DefaultConnectionSettings");
        RegDeleteValueW(settings_, L"AutoConfigURL");
        RegCloseKey(key_);
        RegCloseKey(settings_);
    }
    RegistryProxy(const RegistryProxy&) = delete;
    RegistryProxy& operator=(const RegistryProxy&) = delete;

private:
    HKEY key_ = nullptr;
    HKEY settings_ = nullptr;
};

// A set-up script on a loopback HTTP server, and how often it was fetched.
class ProxyScript {
public:
    explicit ProxyScript(const std::string& script, int status = 200)
        : server_(test_support::http_reply(status, status == 200 ? "OK" : "Not Found", script,
                                           "application/x-ns-proxy-autoconfig")) {}
    std::string url() const { return server_.url("/proxy.pac"); }
    size_t fetches() const { return server_.requests().size(); }

private:
    LoopbackServer server_;
};

// A script that sends requests to `port` through `proxy` and the rest directly.
std::string script_for(int port, const std::string& proxy) {
    return "function FindProxyForURL(url, host) {\n"
           "  if (shExpMatch(url, \"*:" + std::to_string(port) + "/*\")) return \"PROXY " + proxy + "\";\n"
           "  return \"DIRECT\";\n"
           "}\n";
}

using test_support::closed_port;

class SystemProxy : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new test_support::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        if (!test_support::under_wine()) GTEST_SKIP() << "writes the user's proxy setting: under Wine only";
        for (const char* name : {"https_proxy", "http_proxy", "all_proxy", "no_proxy"}) env_.unset(name);
    }

    std::string system_proxy() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }
    static std::string target(const LoopbackServer& server) {
        return server.host() + ":" + std::to_string(server.port());
    }

    static test_support::TestPki* pki_;
    test_support::ScopedEnv env_;
    ConnectProxy proxy_;
};
test_support::TestPki* SystemProxy::pki_ = nullptr;

TEST_F(SystemProxy, TheSettingIsReadAsWritten) {
    {
        RegistryProxy setting(DIRECT | FIXED_PROXY, "http=web.corp:8080;https=" + system_proxy(), "<local>;*.corp");
        const auto read = proxy::current_user_setting();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->proxy, "http=web.corp:8080;https=" + system_proxy());
        EXPECT_EQ(read->bypass, "<local>;*.corp");
        EXPECT_FALSE(read->auto_detect);
        EXPECT_EQ(read->auto_config_url, "");
    }
    {
        RegistryProxy setting(DIRECT | SCRIPT | DETECTION, "", "", "http://127.0.0.1:9/proxy.pac");
        const auto read = proxy::current_user_setting();
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->auto_detect);
        EXPECT_EQ(read->auto_config_url, "http://127.0.0.1:9/proxy.pac");
        EXPECT_EQ(read->proxy, "");
    }
    {
        // The script switched off in the dialog: its address stays, unused.
        RegistryProxy setting(DIRECT | FIXED_PROXY, system_proxy(), "", "http://127.0.0.1:9/proxy.pac");
        const auto read = proxy::current_user_setting();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->auto_config_url, "");
        EXPECT_EQ(read->proxy, system_proxy());
    }
    {
        // The proxy switched off in the dialog: its address stays, unused.
        RegistryProxy setting(DIRECT, system_proxy());
        EXPECT_FALSE(proxy::current_user_setting());
    }
    // Without any setting Wine reports detection, as a fresh Windows has it.
    const auto read = proxy::current_user_setting();
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->auto_detect);
    EXPECT_EQ(read->proxy, "");
    EXPECT_EQ(read->auto_config_url, "");
}

TEST_F(SystemProxy, TheCatalogueGoesThroughIt) {
    LoopbackServer server(test_support::http_reply(200, "OK", R"({"data": {"search": {"items": {"nodes": []}}}})"),
                          {.tls = pki_->server()});
    RegistryProxy setting(DIRECT | FIXED_PROXY, system_proxy(), "<-loopback>");
    const nlohmann::json data =
        catalogue::_gql(std::string(catalogue::SEARCH_Q), {{"q", "Krimi"}}, {server.url("/graphql"), pki_->ca_file()});
    EXPECT_TRUE(data.contains("search"));
    EXPECT_THAT(proxy_.tunnels(), ElementsAre(target(server)));
}

TEST_F(SystemProxy, TheMediaGoThroughIt) {
    std::string source = "\xff\xfb\x90\x64";
    source.resize(100000, 'a');
    LoopbackServer server([&](const std::string& raw) { return test_support::range_reply(raw, source, "audio/mpeg"); },
                          {.tls = pki_->server()});
    RegistryProxy setting(DIRECT | FIXED_PROXY, system_proxy(), "<-loopback>");
    windows_test::TempDir dir;
    download::Request r;
    r.url = server.url("/folge.mp3");
    r.output = dir.path / "Folge.mp3";
    r.format = "mp3";
    r.bitrate_kbps = "128";
    r.ca_file = pki_->ca_file();
    r.ffmpeg = windows_test::probe();
    EXPECT_EQ(download::download(r), download::Outcome::converted);
    EXPECT_THAT(proxy_.tunnels(), ElementsAre(target(server)));
}

// Behind a redirect to the storage, as release hosts answer.
TEST_F(SystemProxy, TheFfmpegFetchGoesThroughIt) {
    const std::string archive = ffmpeg_test::ZipBuilder().dos_file("ffmpeg-build/bin/ffmpeg.exe", "MZ").bytes();
    LoopbackServer storage(test_support::http_reply(200, "OK", archive, "application/zip"), {.tls = pki_->server()});
    LoopbackServer release("HTTP/1.1 302 Found\r\nLocation: " + storage.url("/blob/FFMPEG.zip") +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                           {.tls = pki_->server()});
    RegistryProxy setting(DIRECT | FIXED_PROXY, system_proxy(), "<-loopback>");
    windows_test::TempDir dir;
    ffmpeg::Settings settings;
    settings.ffmpeg_dir = dir.path / "ffmpeg_bin";
    settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
    settings.archive_url = release.url("/Kistwerk/FFMPEG.zip");
    settings.archive_sha256 = platform::to_hex(platform::sha256(archive));
    settings.ca_file = pki_->ca_file();
    ffmpeg_test::FakeEnvironment env;
    env.windows = true;
    env.path = (dir.path / "nothing-here").string();
    ffmpeg_test::RecordingUi ui;

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_TRUE(fs::is_regular_file(settings.ffmpeg_dir / "ffmpeg-build" / "bin" / "ffmpeg.exe"));
    EXPECT_THAT(proxy_.tunnels(), ElementsAre(target(release), target(storage)));
}

// The bypass list, the per-scheme form and the proxy variables, on one request each.
TEST_F(SystemProxy, BypassListAndVariablesDecide) {
    LoopbackServer server(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    ConnectProxy variable;
    struct Case {
        const char* label;
        std::string proxy;
        std::string bypass;
        const char* variable_name;  // set to the other proxy; nullptr: none
        const char* way;            // "system", "variable" or "direct"
    };
    // The servers are on this machine: only "<-loopback>" lets them through the proxy.
    const Case cases[] = {
        {"a fixed proxy", system_proxy(), "<-loopback>", nullptr, "system"},
        {"a loopback host without <-loopback>", system_proxy(), "", nullptr, "direct"},
        {"a loopback host, another bypass list", system_proxy(), "*.corp;10.*", nullptr, "direct"},
        {"per scheme", "http=127.0.0.1:9;https=" + system_proxy(), "<-loopback>", nullptr, "system"},
        {"for http only", "http=" + system_proxy(), "<-loopback>", nullptr, "direct"},
        {"<local> takes localhost", system_proxy(), "*.corp;<-loopback>;<local>", nullptr, "direct"},
        {"a bypass list without the host", system_proxy(), "*.corp;10.*;<-loopback>", nullptr, "system"},
        {"credentials in the entry", "user:pw@" + system_proxy(), "<-loopback>", nullptr, "system"},
        {"https_proxy wins", system_proxy(), "<-loopback>", "https_proxy", "variable"},
        {"all_proxy wins", system_proxy(), "<-loopback>", "all_proxy", "variable"},
        {"no_proxy wins", system_proxy(), "<-loopback>", "no_proxy", "direct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t system_before = proxy_.tunnels().size(), variable_before = variable.tunnels().size();
        RegistryProxy setting(DIRECT | FIXED_PROXY, c.proxy, c.bypass);
        test_support::ScopedEnv env;
        if (c.variable_name)
            env.set(c.variable_name, std::string(c.variable_name) == "no_proxy" ? server.host() : variable.url());
        platform::https::Request request;
        request.url = server.url("/folge.mp3");
        request.ca_file = pki_->ca_file();
        EXPECT_EQ(platform::https::perform(request).body, "Folge");
        const bool by_system = proxy_.tunnels().size() > system_before;
        const bool by_variable = variable.tunnels().size() > variable_before;
        const std::string way = by_system ? (by_variable ? "both" : "system") : (by_variable ? "variable" : "direct");
        EXPECT_EQ(way, c.way);
    }
}

// The set-up script decides for each server: the catalogue through the proxy
// it names, another server directly, neither through the fixed proxy.
TEST_F(SystemProxy, TheScriptDecides) {
    LoopbackServer catalogue(test_support::http_reply(200, "OK", R"({"data": {"search": {"items": {"nodes": []}}}})"),
                             {.tls = pki_->server()});
    LoopbackServer other(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    ConnectProxy fixed;
    ProxyScript script(script_for(catalogue.port(), system_proxy()));
    RegistryProxy setting(DIRECT | FIXED_PROXY | SCRIPT, "127.0.0.1:" + std::to_string(fixed.port()), "<-loopback>",
                          script.url());

    for (int i = 0; i < 2; ++i) {
        const nlohmann::json data = catalogue::_gql(std::string(catalogue::SEARCH_Q), {{"q", "Krimi"}},
                                                    {catalogue.url("/graphql"), pki_->ca_file()});
        EXPECT_TRUE(data.contains("search"));
    }
    platform::https::Request request;
    request.url = other.url("/folge.mp3");
    request.ca_file = pki_->ca_file();
    EXPECT_EQ(platform::https::perform(request).body, "Folge");

    EXPECT_THAT(proxy_.tunnels(), ElementsAre(target(catalogue), target(catalogue)));
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_THAT(fixed.tunnels(), testing::IsEmpty());
    // WinHTTP keeps the script it fetched for the session (how often it is
    // evaluated is not to be seen from here).
    EXPECT_EQ(script.fetches(), 1u);
}

// Detection (WPAD) finds no script here: the set-up script decides, or
// without one the fixed proxy.
TEST_F(SystemProxy, DetectionThatFindsNothing) {
    LoopbackServer server(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    ConnectProxy fixed;
    const std::string fixed_proxy = "127.0.0.1:" + std::to_string(fixed.port());
    platform::https::Request request;
    request.url = server.url("/folge.mp3");
    request.ca_file = pki_->ca_file();
    {
        ProxyScript script(script_for(server.port(), system_proxy()));
        RegistryProxy setting(DIRECT | FIXED_PROXY | SCRIPT | DETECTION, fixed_proxy, "<-loopback>", script.url());
        EXPECT_EQ(platform::https::perform(request).body, "Folge");
        EXPECT_THAT(proxy_.tunnels(), ElementsAre(target(server)));
    }
    {
        RegistryProxy setting(DIRECT | FIXED_PROXY | DETECTION, fixed_proxy, "<-loopback>");
        EXPECT_EQ(platform::https::perform(request).body, "Folge");
        EXPECT_THAT(fixed.tunnels(), ElementsAre(target(server)));
    }
}

// A script that cannot be fetched or evaluated: the fixed proxy with its
// bypass list, else directly.
TEST_F(SystemProxy, WhenTheScriptFails) {
    LoopbackServer server(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    struct Case {
        const char* label;
        std::string script;  // the body; empty: no server at the script's address
        int status;
        bool fixed_proxy;
        std::string bypass;
        const char* way;  // "fixed" or "direct"
    };
    const std::string throws = "function FindProxyForURL(url, host) { throw \"kaputt\"; }\n";
    const Case cases[] = {
        {"no server there", "", 200, true, "<-loopback>", "fixed"},
        {"not found", "function FindProxyForURL(url, host) { return \"PROXY " + system_proxy() + "\"; }", 404, true,
         "<-loopback>", "fixed"},
        {"not a script", "this is no JavaScript (", 200, true, "<-loopback>", "fixed"},
        {"it throws", throws, 200, true, "<-loopback>", "fixed"},
        {"it throws, the fixed proxy's bypass list", throws, 200, true, "<-loopback>;" + server.host(), "direct"},
        {"it throws, no fixed proxy", throws, 200, false, "<-loopback>", "direct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConnectProxy fixed;
        std::optional<ProxyScript> script;
        std::string script_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/proxy.pac";
        if (!c.script.empty()) {
            script.emplace(c.script, c.status);
            script_url = script->url();
        }
        RegistryProxy setting(DIRECT | SCRIPT | (c.fixed_proxy ? FIXED_PROXY : 0),
                              "127.0.0.1:" + std::to_string(fixed.port()), c.bypass, script_url);
        const size_t before = server.requests().size();
        platform::https::Request request;
        request.url = server.url("/folge.mp3");
        request.ca_file = pki_->ca_file();
        EXPECT_EQ(platform::https::perform(request).body, "Folge");
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(fixed.tunnels().size(), std::string(c.way) == "fixed" ? 1u : 0u);
        EXPECT_THAT(proxy_.tunnels(), testing::IsEmpty());
        if (script) {
            EXPECT_GE(script->fetches(), 1u);
        }
    }
}

// The script's proxy is down: the request fails with that, as on Windows,
// and goes neither through the fixed proxy nor directly.
TEST_F(SystemProxy, AScriptsProxyThatIsDown) {
    LoopbackServer server(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    ConnectProxy fixed;
    ProxyScript script(script_for(server.port(), "127.0.0.1:" + std::to_string(closed_port())));
    RegistryProxy setting(DIRECT | FIXED_PROXY | SCRIPT, "127.0.0.1:" + std::to_string(fixed.port()), "<-loopback>",
                          script.url());
    platform::https::Request request;
    request.url = server.url("/folge.mp3");
    request.ca_file = pki_->ca_file();
    EXPECT_THROW(platform::https::perform(request), platform::https::Error);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_THAT(fixed.tunnels(), testing::IsEmpty());
}

}  // namespace
