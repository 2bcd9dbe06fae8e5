/*
 * Finds episodes in two stages over one transport function. The first query yields direct hits and
 * matching program sets; the sets are then queried one after another until the limit is reached.
 * Both stages feed one Collector, which drops repeated ids and makes the final cut, so direct hits
 * come first. A failed first query or a node without an id ends the search with an exception,
 * whereas a failed query for one set skips only that set.
 */
#include "catalogue/search.h"

#include "catalogue/gql.h"
#include "catalogue/json_read.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

namespace catalogue {

namespace {

using nlohmann::json;

// The broadcaster: the organisation's name, else the service's title.
std::string station_of(const json& publication_service) {
    std::string organization = detail::text_member(publication_service, "organizationName");
    return organization.empty() ? detail::text_member(publication_service, "title") : organization;
}

// Rounds toward negative infinity where plain division truncates: -7 / 2 gives -3 with remainder
// -1, the signs differ, so the result is -4.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Episodes in order of arrival, each id once. A null id is an id like any other.
class Collector {
public:
    explicit Collector(int limit) : limit_(limit) {}

    // A limit of zero or less counts as full from the start, so no set is queried then.
    bool full() const { return static_cast<long long>(entries_.size()) >= limit_; }
    size_t size() const { return entries_.size(); }

    void add(const json& node, const std::string& show, const std::string& station) {
        const auto id = node.is_object() ? node.find("id") : node.end();
        if (!node.is_object() || id == node.end())
            throw std::runtime_error("Die Antwort des Dienstes enthält eine Episode ohne „id“");
        // The first arrival of an id wins; a repeat neither replaces it nor counts toward the
        // limit. Ids compare as JSON values, so 1 and "1" are two ids.
        if (taken_.insert(*id).second) entries_.push_back(_node_to_entry(node, show, station));
    }

    std::vector<Episode> take() {
        if (limit_ <= 0) return {};
        // Direct hits are added without asking full(), so the surplus is cut here.
        if (static_cast<long long>(entries_.size()) > limit_) entries_.resize(static_cast<size_t>(limit_));
        return std::move(entries_);
    }

private:
    long long limit_;
    std::set<json> taken_;
    std::vector<Episode> entries_;
};

}  // namespace

std::vector<Episode> search_audiothek(const std::string& query, int max_results) {
    return search_audiothek(query, max_results,
                            [](const std::string& q, const nlohmann::ordered_json& variables) { return _gql(q, variables); });
}

std::vector<Episode> search_audiothek(const std::string& query, int max_results, const GqlTransport& gql) {
    using namespace detail;

    nlohmann::ordered_json search_variables = nlohmann::ordered_json::object();
    search_variables["q"] = query;
    const json reply = gql(std::string(SEARCH_Q), search_variables);
    const json& search = object_member(reply, "search");

    Collector result(max_results);

    // Direct hits, all of them, even beyond the limit.
    if (const auto* hits = list_member(object_member(search, "items"), "nodes")) {
        for (const auto& node : *hits) {
            const json& program_set = object_member(node, "programSet");
            result.add(node, text_member(program_set, "title"), station_of(object_member(program_set, "publicationService")));
        }
    }

    const auto* sets = list_member(object_member(search, "programSets"), "nodes");
    const long long set_count = sets && !sets->empty() ? static_cast<long long>(sets->size()) : 1;
    const long long wanted = static_cast<long long>(max_results) - static_cast<long long>(result.size());
    // With a limit of 50, 7 direct hits and 3 sets this asks for floor(43 / 3) = 14 episodes per
    // set. The minimum of 10 also replaces a zero or negative share.
    const int per_show = static_cast<int>(std::max<long long>(10, floor_div(wanted, set_count)));

    if (sets) {
        const std::string episodes_query(EPISODES_Q);
        for (const auto& set : *sets) {
            if (result.full()) break;
            const std::string id = text_member(set, "id");
            if (id.empty()) continue;

            nlohmann::ordered_json variables = nlohmann::ordered_json::object();
            variables["id"] = id;
            variables["count"] = per_show;
            json episodes;
            try {
                episodes = gql(episodes_query, variables);
            } catch (const std::exception&) {
                continue;  // one set that fails does not spoil the search
            }

            const json& program_set = object_member(episodes, "programSet");
            // A title in the set's own reply wins even when it is an empty text; the one from the
            // first reply serves only when this one is absent or no text.
            const json* own_title = member(program_set, "title");
            const std::string show = own_title && own_title->is_string() ? own_title->get<std::string>()
                                                                         : text_member(set, "title");
            const std::string station = station_of(object_member(program_set, "publicationService"));

            if (const auto* nodes = list_member(object_member(program_set, "items"), "nodes")) {
                for (const auto& node : *nodes) {
                    // Needed because per_show can exceed the room left: with 45 of 50 taken, a set
                    // is still asked for 10.
                    if (result.full()) break;
                    result.add(node, show, station);
                }
            }
        }
    }
    return result.take();
}

}  // namespace catalogue
