// Nothing of the window is cut: every label, button and field has the room
// its text needs, inside its band and inside the window, and the list's
// dates, lengths and marks are drawn whole. ctest runs these a second time
// with the fonts half as large again (GDK_DPI_SCALE=1.5), as a desktop's
// text scaling makes them.
#include "screen_probe.h"
#include "window_fixture.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/settings.h>

#include <numeric>
#include <string>

namespace test {
namespace {

using ui::AudiothekResultList;
using FitsItsTexts = WindowTest;

wxString what(wxWindow* w) {
    return wxString(w->GetClassInfo()->GetClassName()) + " \"" + w->GetLabel() + "\"";
}

// Every control below parent, except the insides of the list and the fields.
void controls_below(wxWindow* parent, std::vector<wxWindow*>& out) {
    for (wxWindow* child : parent->GetChildren()) {
        out.push_back(child);
        if (!dynamic_cast<ui::AudiothekResultList*>(child) && !dynamic_cast<wxTextCtrl*>(child) &&
            !dynamic_cast<wxChoice*>(child))
            controls_below(child, out);
    }
}

void expect_nothing_cut(TestWindow* window) {
    window->Layout();
    window->SendSizeEvent();
    pump_for(std::chrono::milliseconds(100));
    const wxRect screen = wxDisplay(window).GetGeometry();
    EXPECT_TRUE(screen.Contains(window->GetScreenRect()))
        << "the window " << window->GetScreenRect().width << "x" << window->GetScreenRect().height
        << " does not fit on the screen " << screen.width << "x" << screen.height;

    std::vector<wxWindow*> all;
    controls_below(window, all);
    ASSERT_GT(all.size(), 20u);
    const wxStaticText* status = window->controls().status_lbl;  // shortens its text itself
    for (wxWindow* w : all) {
        const wxRect r = w->GetRect();
        const wxSize room = w->GetParent()->GetClientSize();
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.GetRight() < room.x && r.GetBottom() < room.y)
            << what(w) << " at " << r.x << "," << r.y << " " << r.width << "x" << r.height
            << " stands out of its parent's " << room.x << "x" << room.y;
        const bool has_text = dynamic_cast<wxStaticText*>(w) || dynamic_cast<wxButton*>(w) ||
                              dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxChoice*>(w);
        if (!has_text || w == status) continue;
        const wxSize best = w->GetBestSize();
        EXPECT_TRUE(r.width >= best.x && r.height >= best.y)
            << what(w) << " is " << r.width << "x" << r.height << " but its text needs " << best.x << "x"
            << best.y;
    }
}

TEST_F(FitsItsTexts, EveryTextHasItsRoomAtStart) {
    expect_nothing_cut(window);
}

TEST_F(FitsItsTexts, EveryTextHasItsRoomWithAPageShown) {
    search->push(episodes(60, "Rock & Pop"));
    window->controls().search_text->ChangeValue("Rock & Pop");
    wxCommandEvent click(wxEVT_BUTTON);
    window->on_search(click);
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    settle();
    ASSERT_EQ(window->controls().result_list->GetItemCount(), 50);
    ASSERT_FALSE(window->controls().page_info_lbl->GetLabel().empty());
    expect_nothing_cut(window);
}

TEST_F(FitsItsTexts, FolderFieldShowsALongFolderWhole) {
    // A download folder as Windows users have it, 72 characters long.
    const wxString folder = L"C:\\Users\\Maximilian Mustermann-Lüdenscheid\\Musik\\ARD Audiothek\\Hörspiele";
    ASSERT_EQ(folder.length(), 72u);
    wxTextCtrl* field = window->controls().folder_text;
    field->ChangeValue(folder);
    const int needed = field->GetSizeFromTextSize(field->GetTextExtent(folder).x).x;
    EXPECT_GE(field->GetSize().x, needed) << "the folder field shows only part of " << folder;
}

// Which pixel columns of a cell, from its left edge, hold something light (the
// text's strokes) on the dark row.
std::vector<bool> ink_of_cell(AudiothekResultList* list, long row, int col, int width) {
    list->Refresh();
    list->Update();
    pump_for(std::chrono::milliseconds(150));
    wxRect r;
    list->GetItemRect(row, r);
    for (int c = 0; c < col; ++c) r.x += list->GetColumnWidth(c);
    const wxPoint at = list->ClientToScreen(r.GetTopLeft());
    const wxImage shot = grab_screen({at.x, at.y + 2, width, r.height - 4});
    std::vector<bool> ink(width, false);
    for (int x = 0; x < shot.GetWidth(); ++x)
        for (int y = 0; y < shot.GetHeight(); ++y)
            if (luminance(shot.GetRed(x, y), shot.GetGreen(x, y), shot.GetBlue(x, y)) > 0.3) ink[x] = true;
    return ink;
}

TEST_F(FitsItsTexts, DatesLengthsAndMarksAreDrawnWhole) {
    if (!CAN_PROBE_TOOLKIT) GTEST_SKIP() << "reads the screen through GTK";
    AudiothekResultList* list = window->controls().result_list;
    window->Raise();
    std::vector<Episode> rows = episodes(4);
    const double lengths[] = {60, 3909, 25 * 3600, 38 * 60 + 59};
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].publish_date = "2023-09-30";
        rows[i].duration = lengths[i];
    }
    populate(rows);
    const wchar_t* marks[] = {L"Konvertiert…", L"Wird gespielt", L"✓ Vorhanden"};
    for (long row = 1; row <= 3; ++row) list->mark_status(row, marks[row - 1]);
    settle();
    // Room for the widened cells on the screen: the titles are not looked at.
    list->SetColumnWidth(AudiothekResultList::COL_SHOW, 20);
    list->SetColumnWidth(AudiothekResultList::COL_TITLE, 20);

    const struct {
        int col;
        const char* name;
    } columns[] = {{AudiothekResultList::COL_DATE, "Datum"},
                   {AudiothekResultList::COL_LENGTH, "Länge"},
                   {AudiothekResultList::COL_DL, "DL"},
                   {AudiothekResultList::COL_STATUS, "Status"}};
    for (const auto& c : columns) {
        const int fit = list->GetColumnWidth(c.col);
        for (long row = 1; row <= 3; ++row) {  // row 0 is selected: other colours
            const std::vector<bool> shown = ink_of_cell(list, row, c.col, fit);
            // The same cell with all the room it could want: nothing more may appear.
            list->SetColumnWidth(c.col, fit + 200);
            const std::vector<bool> roomy = ink_of_cell(list, row, c.col, fit + 200);
            list->SetColumnWidth(c.col, fit);
            const std::string text = list->GetItemText(row, c.col).utf8_string();
            ASSERT_NE(std::count(roomy.begin(), roomy.end(), true), 0)
                << c.name << ": nothing drawn of \"" << text << "\"";
            EXPECT_EQ(std::vector<bool>(roomy.begin(), roomy.begin() + fit), shown)
                << c.name << ": \"" << text << "\" is cut at " << fit << " px";
            EXPECT_EQ(std::count(roomy.begin() + fit, roomy.end(), true), 0)
                << c.name << ": \"" << text << "\" reaches beyond " << fit << " px";
        }
    }
}

// A page as a search brings it: more rows than fit, long titles and names,
// an ampersand, and the marks a job leaves.
std::vector<Episode> long_page() {
    std::vector<Episode> rows = episodes(14, "Rock & Pop");
    rows[0].title = "Rock & Pop Spezial: Die Beatles & die Stones – eine Rivalität, die keine war";
    rows[1].title = "Von Woodstock bis Wacken: Wie Festivals die Musik verändert haben";
    rows[1].station = "Deutschlandfunk Kultur";
    rows[1].show = "Zeitfragen – Feature und Hintergrund";
    rows[2].station = "MDR Kultur";
    rows[2].show = "Rock & Pop – Die Sendung";
    for (Episode& e : rows) e.publish_date = "2023-09-30", e.duration = 3909;
    return rows;
}

void mark_a_job(AudiothekResultList* list) {
    list->mark_status(0, L"✓ Fertig");
    list->mark_status(1, L"✗ Fehler");
    list->mark_status(2, L"Konvertiert…");
}

// Pixels from the list's left edge to the far edge of each column.
int right_edge(AudiothekResultList* list, int col) {
    int x = 0;
    for (int c = 0; c <= col; ++c) x += list->GetColumnWidth(c);
    return x;
}

// The status column, and so every column, lies whole inside the list's client
// area, clear of a vertical scroll bar, and the list does not scroll sideways.
void expect_status_in_view(AudiothekResultList* list, const std::string& what) {
    const int visible = list->GetClientSize().x - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
    EXPECT_LE(right_edge(list, AudiothekResultList::COL_STATUS), visible)
        << what << ": the status column ends at " << right_edge(list, AudiothekResultList::COL_STATUS)
        << " px, the list shows " << visible;
    EXPECT_LE(list->GetScrollRange(wxHORIZONTAL), list->GetScrollThumb(wxHORIZONTAL))
        << what << ": the list scrolls sideways";
    EXPECT_EQ(list->GetScrollPos(wxHORIZONTAL), 0) << what;
}

int sum(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0); }

TEST_F(FitsItsTexts, StatusStaysInViewWhenTheListIsNarrow) {
    AudiothekResultList* list = window->controls().result_list;
    populate(long_page());
    mark_a_job(list);
    settle();
    // As the frame opened on this screen: at 150 % on 1280 by 1024 it fills it.
    const wxRect area = wxDisplay(window).GetClientArea();
    EXPECT_LE(window->GetSize().x, area.width);
    expect_status_in_view(list, "as the window opened");
    const std::vector<int> wanted = list->wanted_widths();
    ASSERT_EQ(wanted.size(), 8u);
    if (list->room() >= sum(wanted)) {
        EXPECT_EQ(list->GetColumnWidth(AudiothekResultList::COL_TITLE), wanted[AudiothekResultList::COL_TITLE])
            << "with room enough the title keeps its width";
    }

    // Narrower frames (a smaller screen, or the user's own choice): the titles
    // give way first, then the shows, then the stations, each to its least width.
    int can_give = 0;
    std::vector<int> least = wanted;
    for (const ui::GivesWay& g : list->giving_way()) {
        least[g.column] = std::min(wanted[g.column], g.minimum);
        can_give += wanted[g.column] - least[g.column];
    }
    const ui::GivesWay title_way = list->giving_way().front();
    ASSERT_EQ(title_way.column, AudiothekResultList::COL_TITLE);
    ASSERT_GT(wanted[AudiothekResultList::COL_TITLE] - title_way.minimum, 10) << "a title that cannot give way";
    const int title_gives = wanted[AudiothekResultList::COL_TITLE] - title_way.minimum;
    const struct {
        const char* what;
        int room;
        bool in_view;
    } cases[] = {
        {"the title gives half of what it can", sum(wanted) - title_gives / 2, true},
        {"the title at its least width", sum(wanted) - title_gives, true},
        {"every name at its least width", sum(wanted) - can_give, true},
        {"narrower than every least width", sum(wanted) - can_give - 60, false},
    };
    const int frame_less_room = window->GetSize().x - list->room();
    for (const auto& c : cases) {
        window->SetSize(c.room + frame_less_room, window->GetSize().y);
        ASSERT_TRUE(pump_until([&] { return list->room() == c.room; }))
            << c.what << ": the list is " << list->room() << " px wide, not " << c.room;
        settle();
        const std::vector<int> shown = [&] {
            std::vector<int> w;
            for (int col = 0; col < 8; ++col) w.push_back(list->GetColumnWidth(col));
            return w;
        }();
        for (int col : {AudiothekResultList::COL_NR, AudiothekResultList::COL_DATE, AudiothekResultList::COL_LENGTH,
                        AudiothekResultList::COL_DL, AudiothekResultList::COL_STATUS})
            EXPECT_EQ(shown[col], wanted[col]) << c.what << ": column " << col << " gave way";
        for (int col = 0; col < 8; ++col) EXPECT_GE(shown[col], least[col]) << c.what << ": column " << col;
        if (c.in_view) {
            expect_status_in_view(list, c.what);
            EXPECT_EQ(sum(shown), c.room) << c.what << ": the names gave more than was missing";
        } else {
            EXPECT_EQ(shown, least) << c.what << ": only below every least width does the list scroll";
        }
    }
    // Room again: every column has its width back.
    window->SetSize(sum(wanted) + frame_less_room + 40, window->GetSize().y);
    ASSERT_TRUE(pump_until([&] { return list->GetColumnWidth(AudiothekResultList::COL_TITLE) ==
                                        wanted[AudiothekResultList::COL_TITLE]; }))
        << "the title keeps " << list->GetColumnWidth(AudiothekResultList::COL_TITLE) << " px";
}

// The frame when the scale of its monitor changes: GTK sends no such event,
// so the test sends the one Windows' toolkit port does.
TEST_F(FitsItsTexts, HeldToItsMonitorWhenTheScaleChanges) {
    const wxRect area = wxDisplay(window).GetClientArea();
    const wxSize start = window->GetSize();
    const struct {
        const char* what;
        wxPoint at;       // where the frame stands before, from the work area's corner
        wxSize size;      // its size before
        int from, to;     // the dpi before and after
    } cases[] = {
        {"grown beyond the screen", {40, 30}, {area.width * 3 / 4, area.height * 3 / 4}, 96, 144},
        {"sticking out right and below", {area.width / 2, area.height / 2}, start, 96, 120},
        {"sticking out left and above, shrinking", {-200, -150}, start, 144, 96},
        {"back to the same scale, off the screen", {area.width - 100, 40}, start, 96, 96},
    };
    for (const auto& c : cases) {
        window->SetSize(area.x + c.at.x, area.y + c.at.y, c.size.x, c.size.y, wxSIZE_ALLOW_MINUS_ONE);
        pump_for(std::chrono::milliseconds(100));
        const wxSize before = window->GetSize();
        wxDPIChangedEvent event(wxSize(c.from, c.from), wxSize(c.to, c.to));
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
        pump_for(std::chrono::milliseconds(150));

        const wxRect frame = window->GetScreenRect();
        EXPECT_TRUE(area.Contains(frame)) << c.what << ": the frame " << frame.x << "," << frame.y << " "
                                          << frame.width << "x" << frame.height << " is not inside the work area "
                                          << area.width << "x" << area.height;
        const wxSize scaled = event.Scale(before);
        EXPECT_GE(frame.width, std::min(scaled.x, area.width)) << c.what << ": it did not take the new scale";
        EXPECT_GE(frame.height, std::min(scaled.y, area.height)) << c.what << ": it did not take the new scale";
        const wxRect action = window->controls().dl_btn->GetScreenRect();
        EXPECT_TRUE(area.Contains(action)) << c.what << ": \"Download starten\" at " << action.x << ","
                                           << action.y << " is off the work area";
    }
}

}  // namespace
}  // namespace test
