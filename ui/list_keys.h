#pragma once

// What the result list does with a key before the list control sees it.
// Windows' native list turns Space and Enter on a selected row into an item
// activation and toggles the box on Space by itself, without telling the
// toolkit; so both keys are taken ahead of the control, at the window's
// char hook, on every system alike.

namespace ui {

enum class ListKeyAction {
    pass_on,         // the list's own handling (arrows, Home, End, ...)
    toggle_focused,  // Space: toggle the focused row's box, nothing else
    open_focused,    // Enter or the keypad's Enter: open the focused row's page
};

// key_code is a wxKeyCode, modifiers the wxMOD_* bits of the key event.
// With Ctrl, Alt or Meta held the key belongs to the system (Alt+Space opens
// the window menu on Windows) and goes on.
ListKeyAction list_key_action(int key_code, int modifiers);

}  // namespace ui
