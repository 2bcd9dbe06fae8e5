/*
 * Drives search_audiothek with scripted transports instead of a network. The search first sends
 * SEARCH_Q, which yields direct hits and program sets, and then asks sets for episodes with
 * EPISODES_Q until the limit is reached. FakeCatalogue answers both queries and logs the episode
 * requests, so the table of SearchCase rows can check the merged result and also which sets were
 * asked, in what order and for how many episodes. The remaining tests use small lambdas for
 * fallbacks and malformed replies.
 */
#include "catalogue/search.h"

#include "catalogue/gql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace {

using catalogue::Episode;
using catalogue::search_audiothek;
using nlohmann::json;
using nlohmann::ordered_json;

// A scripted catalogue behind the transport. Direct hits are "hit-0",
// "hit-1", ...; program set "sN" holds the episodes "sN-0", "sN-1", ...,
// newest first. Every node's title is its id, so results read as id lists.
struct FakeCatalogue {
    int hits = 0;
    // Program set nodes by id; "<none>" has no "id" member, "<null>" a null one.
    std::vector<std::string> sets;
    // An upper bound for one reply. The default of 40 lies above the largest count in the table,
    // 31, so there the requested count decides how many episodes come back.
    int episodes_per_set = 40;
    std::set<std::string> failing;               // episodes requests that fail
    std::function<void(json& nodes)> edit_hits;  // adjusts the direct hits

    // Pairs of set id and count, in the order asked.
    std::vector<std::pair<std::string, int>> episode_requests;
    int search_requests = 0;

    // Serves as the transport callback. It changes the two logs, so a caller that wants to read
    // them must pass the object by reference.
    json operator()(const std::string& query, const ordered_json& variables) {
        if (query == catalogue::SEARCH_Q) {
            ++search_requests;
            // The text comparison also shows that the limit is not sent with the search.
            EXPECT_EQ(variables.dump(), R"({"q":"krimi"})");
            return search_reply();
        }
        EXPECT_EQ(query, catalogue::EPISODES_Q);
        // "id" before "count", both as their JSON types.
        EXPECT_EQ(variables.size(), 2u);
        // ordered_json keeps insertion order, so the first key is the one the search put in first.
        EXPECT_EQ(variables.begin().key(), "id");
        const std::string id = variables.at("id").get<std::string>();
        const int count = variables.at("count").get<int>();
        // Logged before the failure below, so a failing set still appears among the expected
        // requests.
        episode_requests.emplace_back(id, count);
        if (failing.count(id)) throw std::runtime_error("HTTP Error 502: Bad Gateway");
        json nodes = json::array();
        // Numbering starts at 0 for the newest episode: count 15 gives "s1-0" to "s1-14".
        for (int i = 0; i < std::min(count, episodes_per_set); ++i) nodes.push_back(node(id + "-" + std::to_string(i)));
        return {{"programSet",
                 {{"title", "Show " + id},
                  {"publicationService", {{"title", "Welle"}, {"organizationName", "ARD " + id}}},
                  {"items", {{"nodes", nodes}}}}}};
    }

    static json node(const std::string& id) { return {{"id", id}, {"title", id}}; }

    json search_reply() const {
        json hit_nodes = json::array();
        for (int i = 0; i < hits; ++i) hit_nodes.push_back(node("hit-" + std::to_string(i)));
        // The hook runs after the nodes are built, so it can replace whole nodes or single
        // members. An empty std::function would throw when called, hence the test.
        if (edit_hits) edit_hits(hit_nodes);
        json set_nodes = json::array();
        for (const auto& id : sets) {
            json set = {{"title", "Node " + id}};
            if (id == "<null>") set["id"] = nullptr;
            else if (id != "<none>") set["id"] = id;
            set_nodes.push_back(set);
        }
        return {{"search", {{"items", {{"nodes", hit_nodes}}}, {"programSets", {{"nodes", set_nodes}}}}}};
    }
};

// The range is half open: ids("s1-", 0, 15) ends with "s1-14".
std::vector<std::string> ids(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::string> titles(const std::vector<Episode>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

using Requests = std::vector<std::pair<std::string, int>>;

// One row of the table: a scripted catalogue and a limit, with the episode requests and titles
// they must lead to.
struct SearchCase {
    const char* name;
    int limit;
    FakeCatalogue catalogue;
    Requests expected_requests;
    std::vector<std::string> expected_titles;
};
// GoogleTest finds this by argument lookup and prints the name instead of the bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

FakeCatalogue catalogue_of(int hits, std::vector<std::string> sets) {
    FakeCatalogue c;
    c.hits = hits;
    c.sets = std::move(sets);
    return c;
}

// Takes and returns the catalogue by value, so such helpers can be nested around catalogue_of.
FakeCatalogue with_failing(FakeCatalogue c, std::string id) {
    c.failing.insert(std::move(id));
    return c;
}

FakeCatalogue with_hits_edited(FakeCatalogue c, std::function<void(json&)> edit) {
    c.edit_hits = std::move(edit);
    return c;
}

// The count asked of a set is what is still wanted after the direct hits, divided by the number of
// set nodes and rounded down, but at least 10. With limit 50 and 5 hits, three sets get 45 / 3 =
// 15 each; with limit 100 they get 95 / 3 = 31, which ends at 98 records. With 45 hits and ten
// sets, 5 / 10 = 0 is raised to 10, and five episodes of the first set already fill the list.
const SearchCase kSearchCases[] = {
    {"NothingFound", 50, catalogue_of(0, {}), {}, {}},
    {"DirectHitsBeyondTheLimitAreCut", 50, catalogue_of(60, {"s1"}), {}, ids("hit-", 0, 50)},
    {"LimitAlreadyExceededAsksNoSet", 50, catalogue_of(55, {"s1", "s2"}), {}, ids("hit-", 0, 50)},
    {"CountIsTheShareOfWhatIsWanted", 50, catalogue_of(5, {"s1", "s2", "s3"}),
     {{"s1", 15}, {"s2", 15}, {"s3", 15}},
     concat({ids("hit-", 0, 5), ids("s1-", 0, 15), ids("s2-", 0, 15), ids("s3-", 0, 15)})},
    {"PageFetchAsksEachSetForMore", 100, catalogue_of(5, {"s1", "s2", "s3"}),
     {{"s1", 31}, {"s2", 31}, {"s3", 31}},
     concat({ids("hit-", 0, 5), ids("s1-", 0, 31), ids("s2-", 0, 31), ids("s3-", 0, 31)})},
    {"AtLeastTenAndStopAsSoonAsFull", 50,
     catalogue_of(45, {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}), {{"s1", 10}},
     concat({ids("hit-", 0, 45), ids("s1-", 0, 5)})},
    {"FloorDivisionCountsEverySetNode", 50, catalogue_of(5, {"s1", "<null>", "", "s4"}),
     {{"s1", 11}, {"s4", 11}},  // 45 / 4 sets, also those without an id
     concat({ids("hit-", 0, 5), ids("s1-", 0, 11), ids("s4-", 0, 11)})},
    {"SetWithoutIdIsPassedOver", 50, catalogue_of(5, {"s1", "<none>", "s3"}), {{"s1", 15}, {"s3", 15}},
     concat({ids("hit-", 0, 5), ids("s1-", 0, 15), ids("s3-", 0, 15)})},
    {"FailingSetIsSkipped", 50, with_failing(catalogue_of(5, {"s1", "s2", "s3"}), "s2"),
     {{"s1", 15}, {"s2", 15}, {"s3", 15}},
     concat({ids("hit-", 0, 5), ids("s1-", 0, 15), ids("s3-", 0, 15)})},
    {"DuplicateAcrossStagesDoesNotCount", 50,
     with_hits_edited(catalogue_of(5, {"s1", "s2", "s3"}),
                      [](json& hits) {
                          // These two ids come back as the first episodes of s1. They keep their
                          // place among the direct hits, and 13 new episodes follow, so the titles
                          // still read s1-0 to s1-14. The total is 5 + 13 + 15 + 15 = 48, and no
                          // set is asked again to fill the gap.
                          hits[3] = FakeCatalogue::node("s1-0");
                          hits[4] = FakeCatalogue::node("s1-1");
                      }),
     {{"s1", 15}, {"s2", 15}, {"s3", 15}},
     concat({ids("hit-", 0, 3), ids("s1-", 0, 15), ids("s2-", 0, 15), ids("s3-", 0, 15)})},  // 48 records
    {"DuplicateDirectHitsAndNullIds", 50,
     with_hits_edited(catalogue_of(6, {}),
                      [](json& hits) {
                          // Only the id changes and the title stays, so the result shows which
                          // node survived: "hit-1" is kept as the first null id.
                          hits[1]["id"] = nullptr;
                          hits[2]["id"] = nullptr;  // a second null id is a duplicate
                          // The same id as the node before it, so "hit-4" is missing from the
                          // expected titles.
                          hits[4]["id"] = "hit-3";
                      }),
     {}, {"hit-0", "hit-1", "hit-3", "hit-5"}},
};

class SearchAudiothek : public testing::TestWithParam<SearchCase> {};

TEST_P(SearchAudiothek, MergesBothStages) {
    // A copy, because the parameter is const and the fake logs into itself.
    FakeCatalogue catalogue = GetParam().catalogue;
    // With std::ref the counters land in the local object; a copy made on the way would leave them
    // at zero here.
    const auto result = search_audiothek("krimi", GetParam().limit, std::ref(catalogue));
    EXPECT_EQ(catalogue.search_requests, 1);
    EXPECT_EQ(catalogue.episode_requests, GetParam().expected_requests);
    EXPECT_EQ(titles(result), GetParam().expected_titles);
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SearchAudiothek, testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SearchAudiothekRecords, ShowAndStationFallBack) {
    const json search = json::parse(R"({"search": {
        "items": {"nodes": [
            {"id": "h1", "title": "h1", "programSet": {"title": "Krimi-Show",
                "publicationService": {"title": "Welle", "organizationName": ""}}},
            {"id": "h2", "title": "h2", "programSet": {"title": "Hörspiel",
                "publicationService": {"title": "Welle", "organizationName": "SWR"}}},
            {"id": "h3", "title": "h3", "programSet": null}]},
        "programSets": {"nodes": [
            {"id": "a", "title": "Node A", "publicationService": {"organizationName": "not used"}},
            {"id": "b", "title": "Node B"}]}}})");
    // Set "a" has no title of its own and set "b" has no station, which makes the search fall back
    // in different ways.
    auto gql = [&](const std::string& query, const ordered_json& variables) -> json {
        if (query == catalogue::SEARCH_Q) return search;
        if (variables.at("id") == "a")
            return json::parse(R"({"programSet": {"title": null, "publicationService": {"title": "Radio A"},
                                   "items": {"nodes": [{"id": "a1", "title": "a1"}]}}})");
        return json::parse(R"({"programSet": {"title": "Eigener Titel", "publicationService": null,
                               "items": {"nodes": [{"id": "b1", "title": "b1"}]}}})");
    };
    const auto result = search_audiothek("krimi", 50, gql);
    ASSERT_EQ(result.size(), 5u);
    auto origin = [](const Episode& e) { return std::make_pair(e.show, e.station); };
    // An empty organizationName counts as absent, so the service's title is used.
    EXPECT_EQ(origin(result[0]), std::make_pair(std::string("Krimi-Show"), std::string("Welle")));
    // With both present, organizationName wins over the title.
    EXPECT_EQ(origin(result[1]), std::make_pair(std::string("Hörspiel"), std::string("SWR")));
    // A null programSet leaves show and station empty and keeps the record.
    EXPECT_EQ(origin(result[2]), std::make_pair(std::string(), std::string()));
    // The null title falls back to the title of the search node. The station comes from the set's
    // own reply, not from the node's publicationService.
    EXPECT_EQ(origin(result[3]), std::make_pair(std::string("Node A"), std::string("Radio A")));
    // The reply's title wins over "Node B", and a null service gives no station.
    EXPECT_EQ(origin(result[4]), std::make_pair(std::string("Eigener Titel"), std::string()));
}

TEST(SearchAudiothekFailures, SearchRequestFailureEndsTheCall) {
    // The first request is the one that must succeed; a failed episodes request costs just that
    // set, as the table shows.
    auto gql = [](const std::string&, const ordered_json&) -> json { throw std::runtime_error("HTTP Error 503: x"); };
    try {
        search_audiothek("krimi", 50, gql);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        // The transport's message must arrive unchanged.
        EXPECT_STREQ(e.what(), "HTTP Error 503: x");
    }
}

TEST(SearchAudiothekFailures, NodeWithoutIdEndsTheCall) {
    // In the direct hits and among a set's episodes.
    FakeCatalogue direct = with_hits_edited(catalogue_of(3, {"s1"}), [](json& hits) { hits[1].erase("id"); });
    EXPECT_THAT([&] { search_audiothek("krimi", 50, std::ref(direct)); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("„id“")));
    // The bad hit is noticed before the second stage starts, so s1 is not asked.
    EXPECT_TRUE(direct.episode_requests.empty());

    // Here the first stage is in order and the second episode has no id. Unlike a failed request
    // for a set, this is not skipped.
    auto gql = [](const std::string& query, const ordered_json&) -> json {
        if (query == catalogue::SEARCH_Q) return json::parse(R"({"search": {"programSets": {"nodes": [{"id": "s"}]}}})");
        return json::parse(R"({"programSet": {"items": {"nodes": [{"id": "e1"}, {"title": "ohne"}]}}})");
    };
    EXPECT_THAT([&] { search_audiothek("krimi", 50, gql); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("„id“")));
}

TEST(SearchAudiothekFailures, MissingOrMistypedListsFindNothing) {
    // Covers absent members, null, a number, an object in place of a list, and a reply that is not
    // an object at all. These count as empty lists, not as errors.
    for (const char* data : {R"({})", R"({"search": null})", R"({"search": {"items": null, "programSets": 7}})",
                             R"({"search": {"items": {"nodes": {"id": "x"}}}})", R"([1, 2])"}) {
        int calls = 0;
        auto gql = [&](const std::string&, const ordered_json&) {
            ++calls;
            return json::parse(data);
        };
        EXPECT_TRUE(search_audiothek("krimi", 50, gql).empty()) << data;
        // One call means that no program set was read out of the malformed reply.
        EXPECT_EQ(calls, 1) << data;
    }
}

}  // namespace
