#pragma once

// The user's proxy as the system's Internet settings hold it, taken the way
// Windows takes it: first automatic detection (WPAD), then the set-up script
// (a PAC file), each asked for the address through WinHttpGetProxyForUrl,
// then the fixed proxy with its bypass list, then directly. The outcome is
// what libcurl is given. libcurl reads only the proxy variables, and those
// still win. The rules are plain functions, so they are tested on every
// system; only current_user_setting() and ask_system() ask Windows.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system_proxy {

// UTF-8, as the system hands them over.
struct Setting {
    // "host:port" for every scheme, or per scheme "http=host:port;https=host:port;socks=host:port".
    // Empty: no fixed proxy.
    std::string proxy;
    // "<local>;*.example.com;10.*": hosts reached directly. Empty: none.
    std::string bypass;
    // "Einstellungen automatisch erkennen": look for a script by DHCP and DNS (WPAD).
    bool auto_detect = false;
    // "Setupskript verwenden": the script's address. Empty: none.
    std::string auto_config_url;
};

// The entry of `proxy` that serves `scheme` ("https", "http"), as written
// there ("host:port", "http://host:port"); nullopt when none does. An entry
// for `scheme` beats one for every scheme; "socks=" serves any scheme without
// an entry of its own and comes back as "socks=host:port".
std::optional<std::string> entry_for_scheme(std::string_view proxy, std::string_view scheme);

// Whether `host` (as a URL holds it: "[::1]" in brackets) is this machine:
// localhost and names under .localhost, 127.x.x.x, ::1 and ::ffff:127.x.x.x.
bool is_loopback(std::string_view host);

// Whether the bypass list lets scheme://host:port go directly. Entries are
// separated by semicolons or white space; "<local>" stands for host names
// without a dot; "*" matches any run of characters; letter case does not
// count; an entry may be limited to a scheme ("https://host") or a port
// ("host:8080"). An entry without a wildcard is the whole host name.
// Loopback hosts always go directly, unless the list holds "<-loopback>".
bool bypassed(std::string_view bypass, std::string_view scheme, std::string_view host, int port);

// One proxy entry ("host:port", "host", "http://host:port", "socks5://host")
// as libcurl's CURLOPT_PROXY takes it: "scheme://host:port", with
// `default_scheme` ("http" or "socks4") when the entry names none and the
// scheme's default port when it names none (also for "host:" and "host:0",
// as Windows reads them). nullopt for an entry that makes no address: an
// empty host, a port that is no number up to 65535, a scheme libcurl does
// not know. Credentials ("user:pw@host") are dropped: Windows never uses
// them, and an address that is shown must not carry them.
std::optional<std::string> proxy_address(std::string_view entry, std::string_view default_scheme);

// What libcurl's CURLOPT_PROXY gets under the fixed proxy for a request to
// scheme://host:port: proxy_address() of the entry for the scheme ("http",
// or "socks4" for a "socks=" entry), or "" for a direct connection (the host
// bypassed, no entry, or a broken one).
std::string curl_proxy(const Setting& setting, std::string_view scheme, std::string_view host, int port);

// The ways a script's answer (WinHttpGetProxyForUrl's proxy list, such as
// "p1:8080;p2:8080") gives for `scheme`, in order: proxies as CURLOPT_PROXY
// takes them, or {""} for directly when the answer is empty or begins with
// DIRECT. Entries for another scheme and broken ones are left out, and the
// list ends at a DIRECT, as WinHTTP ends it. Empty: nothing usable.
std::vector<std::string> script_ways(std::string_view answer, std::string_view scheme);

// The address a script is asked about for a request to scheme://host:port,
// which is also the key its answer is kept under: "https://host/" (scheme
// and host in lower case, the port only when it is not the scheme's default).
std::string origin(std::string_view scheme, std::string_view host, int port);

// One source of automatic configuration.
struct Source {
    enum class Kind { detection, script };
    Kind kind;
    std::string script_url;  // for Kind::script
    bool operator==(const Source&) const = default;
};

// The sources the setting names, in the order Windows asks them: detection
// first, then the script's address.
std::vector<Source> automatic_sources(const Setting& setting);

// What a source said about an address.
struct Answer {
    enum class Kind {
        proxies,    // `proxies` holds the list; empty: directly
        no_script,  // detection found none, or the script could not be fetched: not asked again this session
        failed,     // the script gave no answer for this address
    };
    Kind kind = Kind::failed;
    std::string proxies;
};

// Asks `source` about `address` (an origin()).
using Ask = std::function<Answer(const Source& source, const std::string& address)>;

// The ways for requests, each source asked once per origin and session.
// Several threads may call ways() at once; one asks a source at a time, and
// a request whose answer is kept does not wait for that.
class Resolver {
public:
    explicit Resolver(Ask ask);

    // The ways for a request to scheme://host:port, in the order to try
    // them: the first source that answers with usable ways decides; else the
    // fixed proxy's curl_proxy() ("" for directly).
    std::vector<std::string> ways(const Setting& setting, std::string_view scheme, std::string_view host, int port);

private:
    Answer answer(const Source& source, const std::string& address);

    Ask ask_;
    std::mutex asking_;  // held while a source is asked
    std::mutex kept_;    // guards the two below
    std::map<std::string, Answer> answers_;  // by source and origin
    std::set<std::string> without_script_;   // sources that gave no script this session
};

// Whether a request whose attempt ended with this libcurl code could not
// reach its way (the proxy, or the server directly): then, as Windows does,
// the next proxy of a script's list is tried.
bool unreachable(int curl_code);

// Whether one of the variables libcurl reads for a request of `scheme` is set
// (an empty one too: it makes libcurl go directly). Then libcurl decides alone.
bool variable_decides(std::string_view scheme, const std::function<bool(std::string_view name)>& is_set);

// The current user's setting: Windows' Internet settings; nullopt elsewhere,
// and when the user set no proxy, no script and no detection.
std::optional<Setting> current_user_setting();

// Windows: WinHttpGetProxyForUrl with the source. Elsewhere no script can be
// evaluated: no_script.
Answer ask_system(const Source& source, const std::string& address);

// The ways for a request to `url`, in the order to try them: proxies as
// CURLOPT_PROXY takes them, "" for directly. Empty when a proxy variable is
// set (libcurl reads it, and no_proxy too) or no system setting is there;
// else the ways of `given`, or of current_user_setting() when nothing is
// given, with every source asked through ask_system() and kept for the session.
std::vector<std::string> for_request(const std::string& url, const std::optional<Setting>& given);

}  // namespace platform::system_proxy
