// The service's replies: _gql_reply, then the two-stage search over replies
// scripted from the input.
//
// Input: one byte that sets the limit (1..128), then the reply bodies in the
// order the search asks for them (search reply first, then one per episodes
// request), separated by NUL bytes, which no JSON text holds. A request
// beyond the last body fails like a transport failure.
//
// Contract: at most `limit` records whose every text is UTF-8, or a
// std::exception with a text; nothing else.

#include "catalogue/gql.h"
#include "catalogue/search.h"
#include "tests/fuzz/contract.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int limit = 1 + data[0] % 128;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string_view> bodies;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        bodies.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    std::size_t next = 0;
    const catalogue::GqlTransport transport = [&](const std::string& query, const nlohmann::ordered_json&) {
        fuzz::require(next == 0 ? query == catalogue::SEARCH_Q : query == catalogue::EPISODES_Q,
                      "documents in the wrong order");
        if (next >= bodies.size()) throw std::runtime_error("HTTP Error 502: Bad Gateway");
        return catalogue::_gql_reply(bodies[next++]);
    };

    try {
        const std::vector<catalogue::Episode> records = catalogue::search_audiothek("krimi", limit, transport);
        fuzz::require(records.size() <= static_cast<std::size_t>(limit), "more records than the limit");
        for (const catalogue::Episode& e : records) {
            for (const std::string* text : {&e.title, &e.show, &e.station, &e.publish_date, &e.url, &e.play_url, &e.website})
                fuzz::require(fuzz::is_utf8(*text), "record text is not UTF-8", *text);
        }
    } catch (const std::exception& e) {
        fuzz::require(e.what() != nullptr && *e.what() != '\0', "failure without a text");
    } catch (...) {
        fuzz::broken("failure that is no std::exception");
    }
    return 0;
}
