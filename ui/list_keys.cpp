/*
 * Maps a key press to the result list's action, from key code and modifiers alone, without any
 * state.
 */
#include "ui/list_keys.h"

#include <wx/defs.h>

namespace ui {

ListKeyAction list_key_action(int key_code, int modifiers) {
    // Shift is not tested, so Shift+Space still toggles.
    if (modifiers & (wxMOD_CONTROL | wxMOD_ALT | wxMOD_META)) return ListKeyAction::pass_on;
    switch (key_code) {
        case WXK_SPACE:
            return ListKeyAction::toggle_focused;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            return ListKeyAction::open_focused;
        default:
            return ListKeyAction::pass_on;
    }
}

}  // namespace ui
