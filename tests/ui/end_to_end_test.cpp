// From the search field through the real transport to a loopback GraphQL
// service over TLS, and back into the list.
#include "window_fixture.h"

#include "catalogue/gql.h"
#include "catalogue/search.h"
#include "tests/support/loopback_server.h"

#include <nlohmann/json.hpp>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace test {
namespace {

using nlohmann::json;

// The fixture replaces the window that WindowTest built with one whose search service talks to a
// TLS server in the same process, so a typed search runs through the catalogue code and comes back
// as rows. The server answers with catalogue_reply, which tells the two queries apart by their
// text. Opened addresses and bell rings land in opened and bells, where the test compares them.
// The test is one sequence: focus, selected row and opened addresses carry over from step to step.
json episode_node(const std::string& id, const std::string& title) {
    return {{"id", id},
            {"title", title},
            {"publishDate", "2026-03-04T05:06:07+01:00"},
            {"duration", 1805},
            {"sharingUrl", "https://www.ardaudiothek.de/episode/" + id},
            {"audios", json::array({{{"url", "https://media.example/" + id + ".mp3"}}})}};
}

// Three direct hits and one series with four more episodes (one of them a hit).
std::string catalogue_reply(const std::string& raw) {
    json data;
    if (raw.find("query Search") != std::string::npos) {
        json hits = json::array();
        for (int i = 1; i <= 3; ++i) {
            json node = episode_node("hit" + std::to_string(i), "Treffer " + std::to_string(i));
            // Service title and organisation name differ, so the station column shows which one
            // was taken: "WDR" is expected, not "WDR 5".
            node["programSet"] = {{"title", "Krimi"},
                                  {"publicationService", {{"title", "WDR 5"}, {"organizationName", "WDR"}}}};
            hits.push_back(node);
        }
        data = {{"search",
                 {{"items", {{"nodes", hits}}},
                  {"programSets", {{"nodes", json::array({{{"id", "set1"}, {"title", "Krimi"}}})}}}}}};
    } else {
        // hit2 repeats a direct hit, so the merged list must drop it.
        json nodes = json::array({episode_node("hit2", "Treffer 2")});
        for (int i = 1; i <= 3; ++i)
            nodes.push_back(episode_node("ep" + std::to_string(i), "Folge " + std::to_string(i)));
        // With an empty organisation name the station must fall back to the service title, "NDR
        // Info".
        data = {{"programSet",
                 {{"title", "Krimi-Hörspiel"},
                  {"publicationService", {{"title", "NDR Info"}, {"organizationName", ""}}},
                  {"items", {{"nodes", nodes}}}}}};
    }
    return test_support::http_reply(200, "OK", json{{"data", data}}.dump());
}

class EndToEnd : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Destroy() only queues a top-level window for deletion, so events are processed before
        // the pointer is reused.
        window->Destroy();
        settle();
        ui::WindowServices services;
        services.paths = paths;
        const catalogue::GqlEndpoint endpoint{server.url("/graphql"), pki.ca_file()};
        // The endpoint is captured by value because the window calls this after SetUp has
        // returned.
        services.search = [endpoint](const std::string& q, int n) {
            return catalogue::search_audiothek(
                q, n, [endpoint](const std::string& query, const nlohmann::ordered_json& vars) {
                    return catalogue::_gql(query, vars, endpoint);
                });
        };
        services.open_url = [this](const wxString& url) { opened.push_back(url); };
        services.bell = [this] { ++bells; };
        window = new TestWindow(services);
        settle();
    }

    // Must stay above server, whose initialiser uses it: members are built in order of
    // declaration.
    test_support::TestPki pki;
    test_support::LoopbackServer server{catalogue_reply, {.tls = pki.server()}};
};

TEST_F(EndToEnd, SearchFieldToListAndBrowser) {
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().search_text));
    // ChangeValue sends no text event; the Return key below starts the search.
    window->controls().search_text->ChangeValue(L"Hörspiel");
    window->controls().search_text->SetInsertionPointEnd();
    key(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }, std::chrono::seconds(30)));
    settle();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The raw string keeps the backslash: ö must travel as a JSON escape.
    EXPECT_NE(requests[0].find(R"("variables": {"q": "H\u00f6rspiel"})"), std::string::npos)
        << requests[0];
    // 47 and the three direct hits make 50.
    EXPECT_NE(requests[1].find(R"("variables": {"id": "set1", "count": 47})"), std::string::npos)
        << requests[1];

    // Three hits plus four series episodes, less the repeated hit2, make six.
    ASSERT_EQ(window->controls().result_list->GetItemCount(), 6);
    EXPECT_EQ(window->controls().page_info_lbl->GetLabel(), L"Treffer 1–6 von 6+");
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_TITLE), "Treffer 1");
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_STATION), "WDR");
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_DATE), "2026-03-04");
    // 1805 seconds are 30 × 60 + 5.
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_LENGTH), "30:05");
    EXPECT_EQ(cell(3, ui::AudiothekResultList::COL_TITLE), "Folge 1");
    EXPECT_EQ(cell(3, ui::AudiothekResultList::COL_SHOW), wxString::FromUTF8("Krimi-Hörspiel"));
    EXPECT_EQ(cell(3, ui::AudiothekResultList::COL_STATION), "NDR Info");
    EXPECT_EQ(wxWindow::FindFocus(), window->controls().result_list);
    EXPECT_EQ(bells, 1);

    // The list has the focus now, so Down goes from row 0 to row 1, hit2.
    key(WXK_DOWN);
    key(WXK_RETURN);
    EXPECT_EQ(opened, (std::vector<wxString>{"https://www.ardaudiothek.de/episode/hit2"}));

    // A double click on a row, away from its check box.
    wxRect row;
    // Rows count from 0: three hits, then ep1 at 3 and ep2 at 4.
    ASSERT_TRUE(window->controls().result_list->GetItemRect(4, row));
    wxUIActionSimulator mouse;
    mouse.MouseMove(window->controls().result_list->ClientToScreen(wxPoint(row.x + 300, row.y + row.height / 2)));
    settle();
    mouse.MouseDblClick();
    ASSERT_TRUE(pump_until([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1], "https://www.ardaudiothek.de/episode/ep2");
    settle();
    EXPECT_EQ(cell(4, ui::AudiothekResultList::COL_STATUS), "Wird gespielt");
    EXPECT_TRUE(window->controls().result_list->get_checked_indices().empty());
}

}  // namespace
}  // namespace test
