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
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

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
        if (!dynamic_cast<wxListCtrl*>(child) && !dynamic_cast<wxTextCtrl*>(child) &&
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

}  // namespace
}  // namespace test
