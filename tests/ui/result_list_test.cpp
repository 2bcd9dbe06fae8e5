// The result list: rows, numbering, marks, and the texts it formats.
#include "screen_probe.h"
#include "window_fixture.h"

namespace test {
namespace {

using ui::AudiothekResultList;

TEST(WebAddress, OnlyHttpAndHttpsOpen) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://www.ardaudiothek.de/episode/x", true},
        {"HTTP://example.org", true},
        {"HtTpS://example.org", true},
        {"ftp://example.org/file", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"www.example.org", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::is_web_address(c.url), c.opens) << c.url;
}

TEST_F(WindowTest, PopulateFillsEveryColumn) {
    auto entries = episodes(2);
    entries[0].title = "Ä–ü „Zitat“";
    // 3909 s is 1 × 3600 + 5 × 60 + 9, so the length column must read "1:05:09", with minutes and
    // seconds padded to two digits.
    entries[0].duration = 3909;
    // Without an address the DL cell stays empty, while entry 0 keeps its own and gets the tick.
    // The zero duration below likewise gives an empty cell, not a zero length.
    entries[1].url.clear();
    entries[1].duration = 0;
    // The second argument is the number of the first row, so rows 0 and 1 are numbered 51 and 52.
    window->controls().result_list->populate(entries, 51);

    EXPECT_EQ(window->controls().result_list->GetItemCount(), 2);
    EXPECT_EQ(cell(0, AudiothekResultList::COL_NR), "51");
    EXPECT_EQ(cell(1, AudiothekResultList::COL_NR), "52");
    EXPECT_EQ(cell(0, AudiothekResultList::COL_STATION), "Sender");
    EXPECT_EQ(cell(0, AudiothekResultList::COL_SHOW), "Sendung");
    EXPECT_EQ(cell(0, AudiothekResultList::COL_TITLE), wxString::FromUTF8("Ä–ü „Zitat“"));
    EXPECT_EQ(cell(0, AudiothekResultList::COL_DATE), "2026-01-02");
    EXPECT_EQ(cell(0, AudiothekResultList::COL_LENGTH), "1:05:09");
    EXPECT_EQ(cell(1, AudiothekResultList::COL_LENGTH), "");
    EXPECT_EQ(cell(0, AudiothekResultList::COL_DL), L"✓");
    EXPECT_EQ(cell(1, AudiothekResultList::COL_DL), "");
    EXPECT_EQ(cell(0, AudiothekResultList::COL_STATUS), "");
    EXPECT_EQ(window->controls().result_list->focused_row(), 0);
    EXPECT_EQ(window->controls().result_list->selected_row(), 0);
    EXPECT_TRUE(window->controls().result_list->get_checked_indices().empty());
    EXPECT_EQ(window->controls().result_list->get_entry(1), entries[1]);
    // Two rows make 2 the first index past the end. Both it and -1 must give a default episode
    // instead of reading outside the entries.
    EXPECT_EQ(window->controls().result_list->get_entry(2), catalogue::Episode{});
    EXPECT_EQ(window->controls().result_list->get_entry(-1), catalogue::Episode{});
    EXPECT_NE(wxWindow::FindFocus(), window->controls().result_list) << "populate leaves the focus alone";

    // A tick is set before the list is emptied, so the last check proves that populate drops old
    // ticks and not merely that there were none.
    window->controls().result_list->CheckItem(0, true);
    window->controls().result_list->populate({});
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 0);
    EXPECT_EQ(window->controls().result_list->focused_row(), -1);
    EXPECT_TRUE(window->controls().result_list->get_checked_indices().empty());
}

TEST_F(WindowTest, ColumnsHaveTheirHeadersAndWidths) {
    const struct {
        const wchar_t* header;
        int width;
    } columns[] = {{L"Nr.", 45},   {L"Sender", 90}, {L"Sendung", 185}, {L"Titel", 310},
                   {L"Datum", 90}, {L"Länge", 70},  {L"DL", 35},       {L"Status", 100}};
    // This has to stop the test on failure, since the loop below asks for columns 0 to 7 by index.
    ASSERT_EQ(window->controls().result_list->column_count(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(window->controls().result_list->column_header(i), columns[i].header);
        EXPECT_EQ(window->controls().result_list->GetColumnWidth(i), columns[i].width);
    }
    EXPECT_TRUE(window->controls().result_list->HasCheckBoxes());
    EXPECT_TRUE(window->controls().result_list->single_selection());
}

// Which pixel columns of a row, from the list's left edge, hold something light
// (the box's frame, the digits) on the dark rows.
std::vector<bool> ink_of_row(AudiothekResultList* list, long row, int width) {
    // Refresh only marks the list as stale and Update paints it. The pumping then gives the
    // drawing time to reach the screen, which is what gets read.
    list->Refresh();
    list->Update();
    pump_for(std::chrono::milliseconds(150));
    wxRect r;
    list->GetItemRect(row, r);
    const wxPoint at = list->ClientToScreen(r.GetTopLeft());
    // Three pixels are cut off at the top and the bottom so that the row's edges and its
    // neighbours do not count as ink.
    const wxImage shot = grab_screen({at.x, at.y + 3, width, r.height - 6});
    // Sized by the wanted width, not by the picture. If the grab fails, the picture is empty and
    // every column stays false, which the caller has to rule out.
    std::vector<bool> ink(width, false);
    for (int x = 0; x < shot.GetWidth(); ++x)
        for (int y = 0; y < shot.GetHeight(); ++y)
            if (luminance(shot.GetRed(x, y), shot.GetGreen(x, y), shot.GetBlue(x, y)) > 0.3)
                ink[x] = true;
    return ink;
}

// Draws the row numbered 100 at the fitted width and again at 200 px, then compares which pixel
// columns hold ink. The fit is right if the wider drawing adds nothing, and growth beyond 45 px is
// justified only if 45 px would change the drawing.
TEST_F(WindowTest, NumberColumnFitsTheBoxAndTheWidestNumber) {
    if (!CAN_PROBE_TOOLKIT) GTEST_SKIP() << "reads the screen through GTK";
    AudiothekResultList* list = window->controls().result_list;
    // The pixels are read from the screen, so a window lying on top would be photographed instead.
    window->Raise();
    populate(episodes(9));
    EXPECT_EQ(list->GetColumnWidth(AudiothekResultList::COL_NR), 45) << "one digit fits in 45 px";

    // Numbering starts at 51, so row 49 shows 51 + 49 = 100, the only number on this page with
    // three digits.
    list->populate(episodes(50), 51);
    const int fit = list->GetColumnWidth(AudiothekResultList::COL_NR);
    EXPECT_GE(fit, 45);
    list->EnsureVisible(49);
    ASSERT_EQ(cell(49, AudiothekResultList::COL_NR), "100");
    const std::vector<bool> shown = ink_of_row(list, 49, fit);

    // The same row with all the room it could want: nothing more may appear.
    list->SetColumnWidth(AudiothekResultList::COL_NR, 200);
    const std::vector<bool> roomy = ink_of_row(list, 49, 200);
    // Two blank pictures would agree with each other and pass the comparisons below, so some ink
    // is required first.
    ASSERT_NE(std::count(roomy.begin(), roomy.end(), true), 0) << "nothing drawn at all";
    EXPECT_EQ(std::vector<bool>(roomy.begin(), roomy.begin() + fit), shown)
        << "\"100\" is cut at " << fit << " px";
    EXPECT_EQ(std::count(roomy.begin() + fit, roomy.end(), true), 0)
        << "\"100\" reaches beyond " << fit << " px";
    if (fit > 45) {
        list->SetColumnWidth(AudiothekResultList::COL_NR, 45);
        EXPECT_NE(ink_of_row(list, 49, 45), std::vector<bool>(roomy.begin(), roomy.begin() + 45))
            << "45 px would have been enough: the column grew for nothing";
    }

    list->populate(episodes(9));
    EXPECT_EQ(list->GetColumnWidth(AudiothekResultList::COL_NR), 45) << "back to 45 px on page 1";
}

// The rows are drawn in the theme's colours, not the toolkit's light ones: the
// background ITEM_BG, the titles in TEXT (GTK's tree view takes them from the
// control's colours only when they reach its own widget).
TEST_F(WindowTest, RowsAreDrawnInTheThemesColours) {
    if (!CAN_PROBE_TOOLKIT) GTEST_SKIP() << "reads the screen through GTK";
    AudiothekResultList* list = window->controls().result_list;
    window->Raise();
    populate(episodes(3));
    list->Refresh();
    list->Update();
    pump_for(std::chrono::milliseconds(150));
    wxRect row;
    ASSERT_TRUE(list->GetItemRect(1, row));  // row 0 is selected: other colours
    // Moves the rectangle to the title cell by adding the widths of the columns before it: with
    // 45, 90 and 185 px that is 320 px from the row's left edge.
    for (int c = 0; c < AudiothekResultList::COL_TITLE; ++c) row.x += list->GetColumnWidth(c);
    row.width = list->GetColumnWidth(AudiothekResultList::COL_TITLE);
    const wxPoint at = list->ClientToScreen(row.GetTopLeft());
    const wxImage shot = grab_screen({at.x, at.y + 2, row.width, row.height - 4});
    // A failed grab gives an empty image, for which dominant_colour returns 0, a misleading black.
    ASSERT_TRUE(shot.IsOk());
    EXPECT_EQ(dominant_colour(shot), 0x22222eu) << "the row's background";
    const auto counts = colour_counts(shot);
    // The colour must match exactly. Smoothed edges of the letters are blends with the background,
    // so a single pixel of pure text colour is enough.
    EXPECT_TRUE(counts.count(0xf0ede8u)) << "no stroke of the title in the text colour";
}

TEST_F(WindowTest, MarksArePostedInOrderAndDroppedForVanishedRows) {
    populate(episodes(3));
    // Two marks for the same row: the later text can only remain if they run in the order they
    // were posted.
    window->controls().result_list->mark_status(2, L"Lädt…");
    window->controls().result_list->mark_status(2, L"✓ Fertig");
    EXPECT_EQ(cell(2, AudiothekResultList::COL_STATUS), "") << "not before the running handler returns";
    settle();
    EXPECT_EQ(cell(2, AudiothekResultList::COL_STATUS), L"✓ Fertig");

    window->controls().result_list->mark_status(2, L"✗ Fehler");
    window->controls().result_list->mark_status(0, L"Konvertiert…");
    // Both marks are still waiting when the rows are replaced. They go by row index and not by
    // episode, so the one for row 0 lands on the new row 0 and the one for row 2 finds no row and
    // must not add one.
    window->controls().result_list->populate(episodes(1, "F"));  // row 2 is gone when the mark runs
    settle();
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 1);
    EXPECT_EQ(cell(0, AudiothekResultList::COL_STATUS), L"Konvertiert…");
}

// A change of scale brings new fonts: the widths are found afresh at them,
// not kept from the old scale (GTK sends no such event; Windows' port does,
// after giving the list its new font).
TEST_F(WindowTest, AChangeOfScaleFitsTheColumnsAfresh) {
    AudiothekResultList* list = window->controls().result_list;
    auto entries = episodes(60);
    // Long texts for the columns under test: a full date and 25 hours, which needs two digits for
    // the hours.
    for (auto& e : entries) e.publish_date = "2023-09-30", e.duration = 25 * 3600;
    // Entries 50 to 59 numbered from 51, so the last row shows 60, the text measured at the end.
    list->populate(std::vector<Episode>(entries.begin() + 50, entries.end()), 51);
    list->_set_status(0, L"✓ Vorhanden");
    settle();
    // The font must be doubled before the event is sent, because the handler measures with the
    // font the list has then. The event's 96 to 192 dpi is the same factor of two.
    list->SetFont(list->GetFont().Scaled(2.0f));
    wxDPIChangedEvent event(wxSize(96, 96), wxSize(192, 192));
    event.SetEventObject(list);
    list->ProcessWindowEvent(event);
    settle();
    const int margins = list->FromDIP(16);
    for (int col : {AudiothekResultList::COL_DATE, AudiothekResultList::COL_LENGTH, AudiothekResultList::COL_STATUS}) {
        // Measured with the list's present font, so this is the width of the text at the new
        // scale.
        const int widest = list->GetTextExtent(list->GetItemText(0, col)).x;
        EXPECT_GE(list->wanted_widths()[col], widest + margins) << "column " << col << " kept its old width";
    }
    // The checks above read the widths the list wants; this one reads the width the column really
    // has, so a new width that was worked out but not applied would show here.
    EXPECT_GE(list->GetColumnWidth(AudiothekResultList::COL_DATE),
              list->GetTextExtent("2023-09-30").x + margins) << "the date column shows the old width";
    EXPECT_GE(list->wanted_widths()[AudiothekResultList::COL_NR], list->GetTextExtent("60").x + margins)
        << "the numbers' column kept its old width";
}

}  // namespace
}  // namespace test
