// Rules behind Windows-only behaviour of the window, checked here on every system.
#include "ui/centred_text.h"
#include "ui/list_keys.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

namespace test {
namespace {

using ui::ListKeyAction;

TEST(ListKeys, SpaceTogglesEnterOpensEverythingElseGoesOn) {
    const struct {
        int key;
        int modifiers;
        ListKeyAction action;
    } cases[] = {
        {WXK_SPACE, wxMOD_NONE, ListKeyAction::toggle_focused},
        {WXK_SPACE, wxMOD_SHIFT, ListKeyAction::toggle_focused},
        {WXK_RETURN, wxMOD_NONE, ListKeyAction::open_focused},
        {WXK_NUMPAD_ENTER, wxMOD_NONE, ListKeyAction::open_focused},
        {WXK_RETURN, wxMOD_SHIFT, ListKeyAction::open_focused},
        // The system's own combinations: Alt+Space is the window menu on Windows.
        {WXK_SPACE, wxMOD_ALT, ListKeyAction::pass_on},
        {WXK_SPACE, wxMOD_CONTROL, ListKeyAction::pass_on},
        {WXK_RETURN, wxMOD_ALT, ListKeyAction::pass_on},
        {WXK_NUMPAD_ENTER, wxMOD_CONTROL | wxMOD_SHIFT, ListKeyAction::pass_on},
        {WXK_NUMPAD_SPACE, wxMOD_NONE, ListKeyAction::pass_on},
        {WXK_DOWN, wxMOD_NONE, ListKeyAction::pass_on},
        {WXK_HOME, wxMOD_NONE, ListKeyAction::pass_on},
        {WXK_PAGEDOWN, wxMOD_NONE, ListKeyAction::pass_on},
        {'a', wxMOD_NONE, ListKeyAction::pass_on},
        {WXK_TAB, wxMOD_NONE, ListKeyAction::pass_on},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::list_key_action(c.key, c.modifiers), c.action) << c.key << " / " << c.modifiers;
}

TEST(CentredLine, SpareRowsSplitAroundTheLineOddOneBelow) {
    const struct {
        int inner;
        int line;
        ui::VerticalInset inset;
    } cases[] = {
        {34, 16, {9, 9}},   // the 38 px search field inside a 2 px border
        {34, 15, {9, 10}},  // the odd row goes below
        {17, 16, {0, 1}},
        {16, 16, {0, 0}},   // exactly one line: nothing to centre
        {12, 16, {0, 0}},   // too low: never a negative inset
        {34, 0, {0, 0}},    // no font metrics yet
        {0, 16, {0, 0}},
    };
    for (const auto& c : cases) {
        const ui::VerticalInset got = ui::centred_line_inset(c.inner, c.line);
        EXPECT_EQ(got, c.inset) << c.inner << " / " << c.line << ": " << got.top << ", " << got.bottom;
        if (c.inner >= c.line && c.line > 0) {
            EXPECT_EQ(got.top + c.line + got.bottom, c.inner) << "the line and its rows fill the field";
        }
    }
}

}  // namespace
}  // namespace test
