// The main window: layout, texts, keyboard routing and the small commands.
#include "screen_probe.h"
#include "window_fixture.h"

#include "config/settings.h"
#include "ui/palette.h"

#include <fstream>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sound.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

// Answers the folder dialog with a path, as a user picking one would.
template <>
class wxExpectModal<wxDirDialog> : public wxExpectModalBase<wxDirDialog> {
public:
    // The id becomes the dialog's answer. The path is set whatever the id is, so an expectation
    // built with wxID_CANCEL still leaves a path in the dialog, and the code under test has to
    // look at the answer before using it.
    explicit wxExpectModal(const wxString& path, int id = wxID_OK) : m_path(path), m_id(id) {}

protected:
    // Runs in place of showing the dialog, and its result is what ShowModal() returns to the
    // caller. The path has to be in the dialog before this returns, because the caller reads
    // GetPath() right afterwards.
    int OnInvoked(wxDirDialog* dlg) const override {
        // GTK's chooser only reads its choice back when the user accepts it
        // on screen; set the path that GetPath() reports directly instead.
        dlg->wxDirDialogBase::SetPath(m_path);
        return m_id;
    }
    wxString m_path;
    int m_id;
};

namespace test {
namespace {

// Walks the window tree depth first: a child's own label comes before the labels inside it. Only
// static texts, buttons and check boxes add a label, so what is typed in a text field or selected
// in a choice is not found here, but the children of every window are searched.
std::vector<wxString> texts_of(wxWindow* parent) {
    std::vector<wxString> out;
    for (wxWindow* child : parent->GetChildren()) {
        if (dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxButton*>(child) ||
            dynamic_cast<wxCheckBox*>(child))
            out.push_back(child->GetLabel());
        auto inner = texts_of(child);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

bool has_text(wxWindow* parent, const wxString& text) {
    const auto all = texts_of(parent);
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Depth first, so the first match in child order wins; nullptr when there is none. The comparison
// is exact, including runs of spaces, as in the two before "(Enter)". Buttons that the window does
// not offer through controls() are reached this way.
wxButton* button_labelled(wxWindow* parent, const wxString& label) {
    for (wxWindow* child : parent->GetChildren()) {
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabel() == label) return b;
        if (auto* b = button_labelled(child, label)) return b;
    }
    return nullptr;
}

using WindowLayout = WindowTest;

// Runs on the window as SetUp() leaves it: built, and given 30 ms of event loop, but with no
// search made. A new control or a changed default belongs in this list.
TEST_F(WindowLayout, StartsWithEveryControlInItsInitialState) {
    EXPECT_EQ(window->GetTitle(), "Sendefang");
    EXPECT_EQ(window->GetSize(), wxSize(1060, 790));
    EXPECT_EQ(window->GetBackgroundColour(), wxColour(ui::palette::BG));

    // EXPECT inside the loop reports every missing text in one run, and the streamed text tells
    // which one it was. A caption changed in the window has to be changed here to the letter.
    for (const wchar_t* text :
         {L"SENDEFANG", L"Suche:", L"Suchen", L"Bereit.", L"0 ausgewählt",
          L"Pfeiltasten: navigieren  |  Leertaste: auswählen/abwählen  |  Enter: im Browser öffnen  "
          L"|  Bild hoch/runter: 50 Treffer zurück/vor",
          L"Vorherige 50 (Bild nach oben)", L"Nächste 50 (Bild nach unten)",
          L"Im Browser öffnen  (Enter)", L"Format:", L"Audio kbps:",
          L"ℹ  ARD Audiothek – Zwei-Stufen-Suche (Items + Sendungs-Episoden)", L"Speicherordner:",
          L"Ordner wählen", L"Datum als Unterordner", L"Alle auswählen", L"Keine auswählen",
          L"Download starten  (Strg+D)"})
        EXPECT_TRUE(has_text(window, text)) << wxString(text);

    EXPECT_EQ(window->controls().search_text->GetHint(), L"Suchbegriff eingeben und Enter drücken…");
    EXPECT_EQ(window->controls().search_text->GetValue(), "");
    EXPECT_EQ(window->controls().page_info_lbl->GetLabel(), "");
    EXPECT_FALSE(window->controls().page_prev_btn->IsEnabled());
    EXPECT_FALSE(window->controls().page_next_btn->IsEnabled());
    EXPECT_TRUE(window->controls().dl_btn->IsEnabled());
    EXPECT_TRUE(window->controls().search_btn->IsEnabled());
    EXPECT_EQ(window->controls().gauge->GetRange(), 100);
    EXPECT_EQ(window->controls().gauge->GetValue(), 0);
    EXPECT_EQ(window->controls().format_choice->GetStringSelection(), "mp3");
    EXPECT_EQ(window->controls().format_choice->GetCount(), 3u);
    EXPECT_EQ(window->controls().audio_choice->GetStringSelection(), "192");
    EXPECT_EQ(window->controls().audio_choice->GetCount(), 6u);
    EXPECT_FALSE(window->controls().date_cb->GetValue());
    // The expected folder comes from the paths SetUp() made under its own temporary root, so the
    // result does not depend on the user's real download folder.
    EXPECT_EQ(window->controls().folder_text->GetValue(), wxString::FromUTF8(paths.DEFAULT_DOWNLOAD_DIR.string()));
    EXPECT_EQ(wxWindow::FindFocus(), window->controls().search_text);
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 0);
    EXPECT_FALSE(window->is_searching() || window->is_downloading() || window->is_page_fetching());
}

TEST_F(WindowLayout, UsesThePaletteAndSizes) {
    EXPECT_EQ(window->controls().search_text->GetBackgroundColour(), wxColour(ui::palette::ITEM_BG));
    EXPECT_EQ(window->controls().search_text->GetForegroundColour(), wxColour(ui::palette::TEXT));
    EXPECT_EQ(window->controls().search_btn->GetBackgroundColour(), wxColour(ui::palette::ACCENT));
    EXPECT_EQ(window->controls().dl_btn->GetForegroundColour(), wxColour("#fff"));
    EXPECT_EQ(window->controls().page_prev_btn->GetBackgroundColour(), wxColour(ui::palette::ITEM_BG));
    EXPECT_EQ(window->controls().page_prev_btn->GetForegroundColour(), wxColour(ui::palette::TEXT));
    EXPECT_EQ(window->controls().status_lbl->GetForegroundColour(), wxColour(ui::palette::ACCENT2));
    EXPECT_EQ(window->controls().status_lbl->GetParent()->GetBackgroundColour(), wxColour("#12121a"));
    EXPECT_EQ(window->controls().search_text->GetParent()->GetBackgroundColour(), wxColour(ui::palette::PANEL));
    EXPECT_EQ(window->controls().sel_count->GetForegroundColour(), wxColour(ui::palette::SUBTEXT));
    EXPECT_EQ(window->controls().result_list->GetBackgroundColour(), wxColour(ui::palette::ITEM_BG));
    EXPECT_EQ(window->controls().search_text->GetSize().y, 38);
    EXPECT_GE(window->controls().dl_btn->GetSize().y, 36);
    EXPECT_EQ(window->controls().status_lbl->GetFont().GetPointSize(), 9);

    // The status label and the gauge share the band's width.
    EXPECT_NEAR(window->controls().status_lbl->GetSize().x, window->controls().gauge->GetSize().x, 2);
    // The list takes the spare height.
    EXPECT_GT(window->controls().result_list->GetSize().y, 300);
}

// Children are listed in the order they were created, so this holds the window to creating each
// caption immediately before its field. Where the toolkit can be probed, the field's accessible
// name must also equal its caption, colon included.
TEST_F(WindowLayout, CaptionsComeRightBeforeTheirFieldsAndNameThem) {
    const struct {
        const char* caption;
        wxWindow* field;
    } cases[] = {{"Suche:", window->controls().search_text},
                 {"Format:", window->controls().format_choice},
                 {"Audio kbps:", window->controls().audio_choice},
                 {"Speicherordner:", window->controls().folder_text}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        const wxWindowList& band = c.field->GetParent()->GetChildren();
        const auto field = std::find(band.begin(), band.end(), c.field);
        // Guards the std::prev() below: a field that is its band's first child has no predecessor
        // to step back to.
        ASSERT_NE(field, band.begin());
        auto* caption = dynamic_cast<wxStaticText*>(*std::prev(field));
        ASSERT_NE(caption, nullptr) << "no caption right before the field";
        EXPECT_EQ(caption->GetLabel(), c.caption);
        EXPECT_LT(caption->GetRect().GetRight(), c.field->GetPosition().x) << "caption stands left of it";
        if (CAN_PROBE_TOOLKIT) {
            EXPECT_EQ(accessible_name(c.field), c.caption);
            // Compares positions in the accessibility tree, which is separate from wx's own child
            // list: a caption at index 2 needs its field at index 3.
            EXPECT_EQ(accessible_index(caption) + 1, accessible_index(c.field))
                << "the accessibility tree lists the caption right before its field";
        }
    }
}

// The search field's parent is its band, and that band's parent holds all the bands. Only wxPanel
// children count as bands, so adding or removing one means changing the expected number.
TEST_F(WindowLayout, EveryBandIsBuiltInTheOrderItsItemsStand) {
    std::vector<wxWindow*> bands;
    for (wxWindow* child : window->controls().search_text->GetParent()->GetParent()->GetChildren())
        if (dynamic_cast<wxPanel*>(child)) bands.push_back(child);
    ASSERT_EQ(bands.size(), 8u);
    for (wxWindow* band : bands) {
        // Starts at -1 so that a first item at x = 0 still passes the strict comparison.
        int right = -1;
        for (wxWindow* item : band->GetChildren()) {
            // Creation order must equal left-to-right order without overlap. An item at x = 10
            // that is 50 wide has its right edge at 59, so the next one has to start at 60 or
            // later.
            EXPECT_GT(item->GetPosition().x, right) << item->GetClassInfo()->GetClassName() << " "
                                                    << item->GetLabel().utf8_string();
            right = item->GetRect().GetRight();
        }
    }
}

TEST_F(WindowLayout, DateBoxLabelIsReadableOnThePanel) {
    EXPECT_EQ(window->controls().date_cb->GetForegroundColour(), wxColour(ui::palette::TEXT));
    EXPECT_EQ(window->controls().date_cb->GetBackgroundColour(), wxColour(ui::palette::PANEL));
#ifdef __WXGTK__
    // The label is a separate GTK widget inside the check box. Measuring that widget alone keeps
    // the tick box itself out of the contrast measurement.
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(window->controls().date_cb->GetHandle()));
    ASSERT_TRUE(label && GTK_IS_LABEL(label));
    window->Raise();
    window->Update();
    // The picture is taken from the real screen, so the window has to be raised and the event loop
    // given time to paint; grabbing at once could catch an old or half-drawn frame.
    pump_for(std::chrono::milliseconds(150));
    const wxImage shot = grab_screen(screen_rect_of(label));
    ASSERT_TRUE(shot.IsOk());
    EXPECT_GE(text_contrast(shot), 4.5);
#endif
}

TEST_F(WindowLayout, ChoicesAreDarkLikeTheOtherFields) {
    if (!CAN_PROBE_TOOLKIT) GTEST_SKIP() << "reads the screen through GTK";
    window->Raise();
    window->Update();
    pump_for(std::chrono::milliseconds(150));
    const double item_bg = luminance_of(0x22222e);
    for (wxChoice* choice : {window->controls().format_choice, window->controls().audio_choice}) {
        const wxImage shot = grab_screen(choice->GetScreenRect());
        ASSERT_TRUE(shot.IsOk());
        // Compares the most common colour on the screen, not the colour wx reports, since a native
        // theme can paint over a colour that was set. Up to twice the luminance of the field
        // background passes, which leaves room for shading by the theme.
        EXPECT_LT(luminance_of(dominant_colour(shot)), 2 * item_bg)
            << choice->GetStringSelection() << ": the face is not dark";
        EXPECT_GE(text_contrast(shot), 4.5) << choice->GetStringSelection();
    }
}

TEST_F(WindowLayout, ChimeIsASoundTheToolkitAccepts) {
    // Only loads the file and asks whether that worked; nothing is played.
    wxSound chime(CHIME_FILE);
    EXPECT_TRUE(chime.IsOk());
}

// ------------------------------------------------------------ keyboard routing

struct PageKeyCase {
    const char* name;
    // A function rather than a pointer, because the cases are created before any window exists;
    // each test asks its own window for the control.
    std::function<wxWindow*(ui::Sendefang&)> control;
    bool pages;
    // Found by GoogleTest when it prints a parameter. Without it a failure would show the struct
    // as raw bytes instead of the case name.
    friend void PrintTo(const PageKeyCase& c, std::ostream* os) { *os << c.name; }
};

class PageKeys : public WindowTest, public ::testing::WithParamInterface<PageKeyCase> {};

// The list is filled directly, without a search, so there is no other page to go to. What is
// checked is whether the key reaches the page command: each command is counted once for a control
// that lets the keys through, and not at all for one that keeps them.
TEST_P(PageKeys, GoToTheControlOrTurnThePage) {
    const PageKeyCase& c = GetParam();
    populate(episodes(3));
    // The ASSERT in focus() only leaves focus() itself. This wrapper ends the test too, so the
    // keys are not sent to whichever control happens to have the focus.
    ASSERT_NO_FATAL_FAILURE(focus(c.control(*window)));

    key(WXK_PAGEDOWN);
    key(WXK_PAGEUP);
    EXPECT_EQ(window->page_nexts, c.pages ? 1 : 0);
    EXPECT_EQ(window->page_prevs, c.pages ? 1 : 0);
    if (c.pages) {
        // The counter covers both keys, so exactly one ring is allowed for the pair.
        EXPECT_EQ(bells, 1) << "Page Up on the first page rings the bell";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ByFocusedControl, PageKeys,
    ::testing::Values(
        PageKeyCase{"SearchField", [](ui::Sendefang& w) -> wxWindow* { return w.controls().search_text; }, false},
        PageKeyCase{"FolderField", [](ui::Sendefang& w) -> wxWindow* { return w.controls().folder_text; }, false},
        PageKeyCase{"FormatChoice", [](ui::Sendefang& w) -> wxWindow* { return w.controls().format_choice; }, false},
        PageKeyCase{"BitrateChoice", [](ui::Sendefang& w) -> wxWindow* { return w.controls().audio_choice; }, false},
        PageKeyCase{"DownloadButton", [](ui::Sendefang& w) -> wxWindow* { return w.controls().dl_btn; }, true},
        PageKeyCase{"ResultList", [](ui::Sendefang& w) -> wxWindow* { return w.controls().result_list; }, true},
        PageKeyCase{"DateCheckBox", [](ui::Sendefang& w) -> wxWindow* { return w.controls().date_cb; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Reached by Tab, a choice's focus sits where wx may not see it (on GTK the
// combo box's own button); the page keys must still go to the choice.
TEST_F(WindowTest, PageKeysAfterTabbingIntoAControl) {
    search->push(episodes(100));  // two full pages: Page Down needs no request
    window->controls().search_text->SetValue(L"Hörspiel");
    // Delivers Enter straight to the field's handler, so that starting the search does not depend
    // on keyboard focus. Only the keys under test go through the simulator.
    wxCommandEvent enter(wxEVT_TEXT_ENTER, window->controls().search_text->GetId());
    window->controls().search_text->GetEventHandler()->ProcessEvent(enter);
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    settle();
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().search_text));

    // True when the focus is on the control or on anything inside it. GTK is asked directly for
    // the window's focus widget; elsewhere the parents of wx's focused window are climbed until
    // the control is found.
    auto focus_in = [&](wxWindow* ctrl) {
#ifdef __WXGTK__
        GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(window->GetHandle()));
        return f && (f == ctrl->GetHandle() || gtk_widget_is_ancestor(f, ctrl->GetHandle()));
#else
        for (wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
            if (w == ctrl) return true;
        return false;
#endif
    };
    auto tab_to = [&](wxWindow* ctrl) {
        // Checks before each Tab, so no key is sent when the focus is already there. The limit of
        // 20 is more than one full round of the window's stops, so a control that Tab cannot reach
        // ends in a failure and not in an endless loop.
        for (int i = 0; i < 20 && !focus_in(ctrl); ++i) key(WXK_TAB);
        return focus_in(ctrl);
    };

    struct Stop {
        const char* name;
        wxWindow* ctrl;
    };
    for (const Stop& stop : {Stop{"format", window->controls().format_choice}, Stop{"bitrate", window->controls().audio_choice},
                             Stop{"folder field", window->controls().folder_text}}) {
        ASSERT_TRUE(tab_to(stop.ctrl)) << "Tab never reached the " << stop.name;
        key(WXK_PAGEDOWN);
        key(WXK_PAGEUP);
        // The counters are never reset between the stops, so they must still be 0 after the last
        // one. A key that leaks through at the first stop would therefore fail the later ones as
        // well.
        EXPECT_EQ(window->page_nexts, 0) << stop.name;
        EXPECT_EQ(window->page_prevs, 0) << stop.name;
        EXPECT_EQ(window->pages().current_page(), 0) << stop.name;
        EXPECT_TRUE(focus_in(stop.ctrl)) << "the " << stop.name << " kept the focus";
    }

    // One Tab further is a button, where the keys turn the page again.
    wxWindow* browse = button_labelled(window, L"Ordner wählen");
    ASSERT_TRUE(tab_to(browse));
    key(WXK_PAGEDOWN);
    EXPECT_EQ(window->page_nexts, 1);
    // The 100 entries loaded at the start make pages 0 and 1, so the turn is complete as soon as
    // the key has been handled and needs no wait for a fetch.
    EXPECT_EQ(window->pages().current_page(), 1);
}

// The keypad key has its own key code, distinct from WXK_PAGEDOWN, and must not be treated as the
// page command. The list keeps its normal scrolling, seen by the focused row leaving row 0.
TEST_F(WindowTest, KeypadPageDownScrollsTheListWithoutPaging) {
    populate(episodes(50));
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));
    key(WXK_NUMPAD_PAGEDOWN);
    EXPECT_EQ(window->page_nexts, 0);
    EXPECT_GT(window->controls().result_list->focused_row(), 0) << "the list handled the key itself";
}

TEST_F(WindowTest, CtrlDStartsTheDownloadFromAnyControl) {
    populate(episodes(2));
    int expected = 0;
    for (wxWindow* ctrl : std::initializer_list<wxWindow*>{
             window->controls().search_text, window->controls().result_list, window->controls().format_choice, window->controls().folder_text,
             window->controls().date_cb, window->controls().dl_btn}) {
        ASSERT_NO_FATAL_FAILURE(focus(ctrl));
        SeenBox box;  // nothing is checked: the command asks for a selection
        // A new box and expectation for each round, since one expectation answers one dialog. If
        // the command showed no dialog, the caption would stay empty and the check below would
        // fail for that control.
        ExpectMessage expect(&box);
        modal.AddExpectation(expect);
        key('D', wxMOD_CONTROL);
        EXPECT_EQ(window->downloads, ++expected) << ctrl->GetClassInfo()->GetClassName();
        EXPECT_EQ(box.caption, "Hinweis") << ctrl->GetClassInfo()->GetClassName();
    }
    EXPECT_EQ(window->controls().search_text->GetValue(), "") << "Ctrl+D typed nothing";
}

// Tab and Shift+Tab visit every control that takes input, in the order they
// stand, and nothing else (no band, no label). Disabled page buttons are passed by.
class TabOrder : public WindowTest, public ::testing::WithParamInterface<bool> {
protected:
    // Builds the expected order from the search field on: 12 stops, or 14 when the two page
    // buttons are enabled. A new input control has to be added here at the place where it stands.
    std::vector<std::pair<wxWindow*, std::string>> stops(bool paging) {
        ui::Sendefang& w = *window;
        std::vector<std::pair<wxWindow*, std::string>> out = {
            {w.controls().search_text, "search field"}, {w.controls().search_btn, "Suchen"}, {w.controls().result_list, "list"}};
        if (paging) out.insert(out.end(), {{w.controls().page_prev_btn, "previous page"}, {w.controls().page_next_btn, "next page"}});
        out.insert(out.end(),
                   {{button_labelled(window, L"Im Browser öffnen  (Enter)"), "Im Browser öffnen"},
                    {w.controls().format_choice, "format"},
                    {w.controls().audio_choice, "bitrate"},
                    {w.controls().folder_text, "folder field"},
                    {button_labelled(window, L"Ordner wählen"), "Ordner wählen"},
                    {w.controls().date_cb, "date box"},
                    {button_labelled(window, L"Alle auswählen"), "Alle auswählen"},
                    {button_labelled(window, L"Keine auswählen"), "Keine auswählen"},
                    {w.controls().dl_btn, "Download starten"}});
        return out;
    }
};

TEST_P(TabOrder, FollowsTheControlsThatTakeInput) {
    const bool paging = GetParam();
    if (paging) {
        // Page 2 of a loaded search: both page buttons are enabled.
        search->push(episodes(50));
        // The first reply fills one page of 50, so going on needs a second request, which takes
        // this reply of 100. The window then stands on the second of two full pages, and the
        // ASSERT below confirms that both buttons are enabled before Tab is pressed.
        search->push(episodes(100));
        window->controls().search_text->SetValue(L"Hörspiel");
        wxCommandEvent enter(wxEVT_TEXT_ENTER, window->controls().search_text->GetId());
        window->controls().search_text->GetEventHandler()->ProcessEvent(enter);
        ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
        wxCommandEvent next;
        window->on_page_next(next);
        ASSERT_TRUE(pump_until([&] { return !window->is_page_fetching(); }));
        settle();
        ASSERT_TRUE(window->controls().page_prev_btn->IsEnabled() && window->controls().page_next_btn->IsEnabled());
    }
    const auto expected = stops(paging);
    auto name_of_focus = [&]() -> std::string {
#ifdef __WXGTK__
        // GTK's own focus: wx loses track of it inside a combo box.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window->GetHandle()));
        for (const auto& [ctrl, name] : expected)
            if (focus && (focus == ctrl->GetHandle() || gtk_widget_is_ancestor(focus, ctrl->GetHandle())))
                return name;
        // Names the GTK type of a widget that is not an expected stop, so a failed comparison
        // shows what took the focus instead of only that something did.
        return focus ? std::string("a ") + G_OBJECT_TYPE_NAME(focus) : "nothing";
#else
        for (wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
            for (const auto& [ctrl, name] : expected)
                if (ctrl == w) return name;
        return "something else";
#endif
    };
    std::vector<std::string> names;
    for (const auto& stop : expected) names.push_back(stop.second);

    ASSERT_NO_FATAL_FAILURE(focus(window->controls().search_text));
    std::vector<std::string> forward;
    // As many Tabs as there are stops, which is one full round. An extra stop anywhere shifts all
    // the names after it and keeps the round from closing.
    for (size_t i = 0; i < expected.size(); ++i) {
        key(WXK_TAB);
        forward.push_back(name_of_focus());
    }
    // The first Tab leaves the search field, so the field is the last name recorded: search,
    // Suchen, ..., Download becomes Suchen, ..., Download, search.
    std::rotate(names.begin(), names.begin() + 1, names.end());  // ends back in the search field
    EXPECT_EQ(forward, names);

    std::vector<std::string> backward;
    for (size_t i = 0; i < expected.size(); ++i) {
        key(WXK_TAB, wxMOD_SHIFT);
        backward.push_back(name_of_focus());
    }
    // The forward round ended in the search field, so the way back starts there too. Reversing
    // gives search, Download, ..., Suchen; the rotation moves search to the end again, which
    // leaves Download as the first stop for Shift+Tab.
    std::reverse(names.begin(), names.end());
    std::rotate(names.begin(), names.begin() + 1, names.end());
    EXPECT_EQ(backward, names);
}

INSTANTIATE_TEST_SUITE_P(PageButtons, TabOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Enabled" : "Disabled"; });

// ------------------------------------------------------------ selection and browser

TEST_F(WindowTest, SelectAllAndNoneKeepTheCount) {
    // The handler takes a non-const reference, which a plain temporary cannot bind to. The
    // dereferenced pointer gives one, and the event lives until the end of this statement.
    window->on_sel_all(*std::make_unique<wxCommandEvent>());
    settle();
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"0 ausgewählt") << "empty list";

    populate(episodes(4));
    int events = 0;
    // Skip() passes the event on to the window's own handler. Without it this counter would
    // swallow the event and the selection count would stop following.
    window->controls().result_list->Bind(wxEVT_LIST_ITEM_CHECKED, [&](wxListEvent& e) { ++events; e.Skip(); });
    window->controls().result_list->Bind(wxEVT_LIST_ITEM_UNCHECKED, [&](wxListEvent& e) { ++events; e.Skip(); });

    wxCommandEvent click;
    window->on_sel_all(click);
    settle();
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"4 ausgewählt");
    EXPECT_EQ(window->controls().result_list->get_checked_indices(), (std::vector<long>{0, 1, 2, 3}));
    EXPECT_EQ(events, 4);

    // All four rows are checked already, so the counter must stay at 4: selecting all raises an
    // event only for a row whose state changes.
    window->on_sel_all(click);  // nothing changes, so nothing is raised
    EXPECT_EQ(events, 4);

    window->controls().result_list->CheckItem(2, false);
    window->on_sel_none(click);
    settle();
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"0 ausgewählt");
    EXPECT_TRUE(window->controls().result_list->get_checked_indices().empty());
    // Four from selecting all, one from unchecking row 2 by hand, and three from clearing rows 0,
    // 1 and 3. Row 2 was already clear and raises nothing.
    EXPECT_EQ(events, 4 + 1 + 3);
}

// A click on a row's box checks it, and the count follows, as for Space.
TEST_F(WindowTest, AClickOnABoxChecksItsRow) {
    populate(episodes(4));
    window->Raise();
    settle();
    wxRect row;
    ASSERT_TRUE(window->controls().result_list->GetItemRect(2, row));
#ifdef __WXGTK__
    // GTK draws the boxes in a column of their own, outside the rectangle reported for the row, so
    // the click goes to the left of it. The offset is scaled for the screen's pixel density.
    const int box_x = row.x - window->controls().result_list->FromDIP(16);  // the toggles' column, left of "Nr."
#else
    const int box_x = row.x + window->controls().result_list->FromDIP(12);  // the box in the "Nr." cell
#endif
    wxUIActionSimulator mouse;
    // The simulator works in screen coordinates while GetItemRect() answers in the list's own,
    // hence the conversion. Half the row height aims at the middle of the row.
    mouse.MouseMove(window->controls().result_list->ClientToScreen(wxPoint(box_x, row.y + row.height / 2)));
    settle();
    mouse.MouseClick();
    ASSERT_TRUE(pump_until([&] { return !window->controls().result_list->get_checked_indices().empty(); }))
        << "the click checked nothing";
    // Gives the count label time to follow, and a wrongly triggered browser call time to arrive,
    // before both are checked.
    settle();
    EXPECT_EQ(window->controls().result_list->get_checked_indices(), std::vector<long>{2});
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"1 ausgewählt");
    EXPECT_TRUE(opened.empty()) << "a click on the box opens nothing";
}

TEST_F(WindowTest, OpenInBrowserNeedsAFocusedRow) {
    wxButton* open = button_labelled(window, L"Im Browser öffnen  (Enter)");
    ASSERT_NE(open, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, open->GetId());
    open->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(opened.empty());

    populate(episodes(2));
    // No row is focused by the test itself: populate() has to leave the first row focused for this
    // to open E1.
    open->GetEventHandler()->ProcessEvent(click);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://www.example/episode/E1");
    // Read without settling: the button sets the mark at once, unlike activating a row, where the
    // mark arrives with a later event.
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_STATUS), "Wird gespielt");
}

TEST_F(WindowTest, ActivatingARowOpensItsPageAndMarksItLater) {
    auto entries = episodes(4);
    entries[1].website.clear();                       // falls back to the playback address
    entries[2].website.clear(), entries[2].play_url.clear();  // nothing to open
    entries[3].website = "javascript:alert(1)";       // not a web page
    populate(entries);

    // Sends the list's activation event by hand, so the row can be chosen freely, even one that
    // does not exist.
    auto activate = [&](long row) {
        wxListEvent e(wxEVT_LIST_ITEM_ACTIVATED, window->controls().result_list->GetId());
        e.SetEventObject(window->controls().result_list);
        e.SetIndex(row);
        window->controls().result_list->GetEventHandler()->ProcessEvent(e);
    };
    activate(1);
    // Must be read before settle(), which would let the posted mark land and hide the difference.
    EXPECT_EQ(cell(1, ui::AudiothekResultList::COL_STATUS), "") << "the mark is posted";
    settle();
    EXPECT_EQ(cell(1, ui::AudiothekResultList::COL_STATUS), "Wird gespielt");
    activate(2);
    activate(3);
    // Past the end, as the list has rows 0 to 3. It must be ignored like the two rows without a
    // usable address, so row 1 remains the only one opened.
    activate(7);
    settle();
    EXPECT_EQ(opened, (std::vector<wxString>{"https://media.example/E2.mp3"}));
    EXPECT_EQ(cell(2, ui::AudiothekResultList::COL_STATUS), "");
    EXPECT_EQ(cell(3, ui::AudiothekResultList::COL_STATUS), "");
}

TEST_F(WindowTest, SpaceTogglesAndEnterOpensTheFocusedRow) {
    populate(episodes(3));
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));

    key(WXK_SPACE);
    EXPECT_EQ(window->controls().result_list->get_checked_indices(), std::vector<long>{0});
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"1 ausgewählt");
    EXPECT_TRUE(opened.empty()) << "Space must not activate the row";

    key(WXK_DOWN);
    // Three presses on row 1 switch it on, off and on again, so it ends up checked; an even number
    // would leave it as it was. Row 0 keeps its check throughout.
    key(WXK_SPACE);
    key(WXK_SPACE);
    key(WXK_SPACE);
    EXPECT_EQ(window->controls().result_list->get_checked_indices(), (std::vector<long>{0, 1}));
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"2 ausgewählt");

    key(WXK_RETURN);
    EXPECT_EQ(opened, (std::vector<wxString>{"https://www.example/episode/E2"}));
    EXPECT_EQ(cell(1, ui::AudiothekResultList::COL_STATUS), "Wird gespielt");
    key(WXK_NUMPAD_ENTER);
    EXPECT_EQ(opened.size(), 2u) << "the keypad's Enter opens too, once";
}

TEST_F(WindowTest, SpaceAndEnterWithoutAFocusedRowDoNothing) {
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));
    key(WXK_SPACE);
    key(WXK_RETURN);
    EXPECT_TRUE(opened.empty()) << "empty list";

    populate(episodes(2));
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));
    // Takes away the focus that filling the list put on a row. The ASSERT below makes sure it is
    // really gone, since otherwise the keys would act on that row and the test would check
    // something else.
    window->controls().result_list->set_focused_row(-1);
    ASSERT_EQ(window->controls().result_list->focused_row(), -1);
    key(WXK_SPACE);
    key(WXK_RETURN);
    EXPECT_TRUE(window->controls().result_list->get_checked_indices().empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"0 ausgewählt");
}

// ------------------------------------------------------------ folder dialog

TEST_F(WindowTest, CancelledFolderDialogChangesNothing) {
    const wxString before = window->controls().folder_text->GetValue();
    wxCommandEvent click;
    // The path differs from the folder shown, so an unchanged field proves that the window heeded
    // the cancel and did not just receive the same folder.
    wxExpectModal<wxDirDialog> cancel(wxString::FromUTF8(root.string()), wxID_CANCEL);
    modal.AddExpectation(cancel);
    window->on_browse(click);
    // Checked here as well as in TearDown(), so a dialog that never opened is reported as such
    // next to the call that should have opened it.
    modal.CheckUnmetExpectations();
    EXPECT_EQ(window->controls().folder_text->GetValue(), before);
    // Also requires that merely starting the window writes no settings file.
    EXPECT_FALSE(std::filesystem::exists(paths.CONFIG_FILE));
}

TEST_F(WindowTest, ConfirmedFolderIsShownAndRemembered) {
    // The umlaut sends a non-ASCII name through every conversion between path, dialog, text field
    // and settings. The folder lies under root, so TearDown() removes it.
    const auto chosen = root / "Hörspiele";
    std::filesystem::create_directories(chosen);
    wxCommandEvent click;
    wxExpectModal<wxDirDialog> confirm(wxString::FromUTF8(chosen.string()));
    modal.AddExpectation(confirm);
    window->on_browse(click);
    modal.CheckUnmetExpectations();
    EXPECT_EQ(window->controls().folder_text->GetValue(), wxString::FromUTF8(chosen.string()));
    // Reads the folder back through the settings code instead of asking the window, so it shows
    // that the choice was stored and not only displayed.
    EXPECT_EQ(config::load_download_dir(paths), chosen.string());
}

}  // namespace
}  // namespace test
