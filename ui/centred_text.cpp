/*
 * Centres one line of text in a field by working out the spare rows and, on Windows, taking them
 * out of the edit control's client area. WM_NCCALCSIZE stores the inset that WM_NCPAINT later
 * fills with colour, and hit testing hands clicks on those rows back to the field. Whatever
 * changes the line height has to trigger a new frame calculation.
 */
#include "ui/centred_text.h"

#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif

namespace ui {

VerticalInset centred_line_inset(int inner_height, int line_height) {
    const int spare = inner_height - line_height;
    if (spare <= 0 || line_height <= 0) return {};
    // With 25 rows inside and a line of 16, 9 are spare: 4 above, 5 below.
    return {spare / 2, spare - spare / 2};
}

CentredTextCtrl::CentredTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value,
                                 const wxPoint& pos, const wxSize& size, long style)
    : wxTextCtrl(parent, id, value, pos, size, style) {
#ifdef __WXMSW__
    // The base constructor created the window while virtual calls could not yet reach this class,
    // so the frame is calculated again here.
    _reframe();
#endif
}

#ifdef __WXMSW__

bool CentredTextCtrl::SetFont(const wxFont& font) {
    const bool changed = wxTextCtrl::SetFont(font);
    // Must follow the base call, because the inset is measured with the new font's height.
    if (changed) _reframe();
    return changed;
}

// Has Windows ask for the client area again (WM_NCCALCSIZE).
void CentredTextCtrl::_reframe() {
    ::SetWindowPos(static_cast<HWND>(GetHWND()), nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

WXLRESULT CentredTextCtrl::MSWWindowProc(WXUINT message, WXWPARAM wparam, WXLPARAM lparam) {
    switch (message) {
        case WM_NCCALCSIZE: {
            // Either form of the message starts with the proposed window rectangle,
            // which the default handling turns into the client rectangle.
            const WXLRESULT rc = wxTextCtrl::MSWWindowProc(message, wparam, lparam);
            RECT* client = reinterpret_cast<RECT*>(lparam);
            // Worked out afresh from the default client rectangle each time, so insets never add
            // up.
            _inset = centred_line_inset(client->bottom - client->top, GetCharHeight());
            client->top += _inset.top;
            client->bottom -= _inset.bottom;
            return rc;
        }
        case WM_NCPAINT: {
            const WXLRESULT rc = wxTextCtrl::MSWWindowProc(message, wparam, lparam);
            _paint_inset();
            return rc;
        }
        case WM_NCHITTEST: {
            // A click above or below the line still goes to the field.
            const WXLRESULT rc = wxTextCtrl::MSWWindowProc(message, wparam, lparam);
            return rc == HTNOWHERE || rc == HTBORDER ? HTCLIENT : rc;
        }
        default:
            return wxTextCtrl::MSWWindowProc(message, wparam, lparam);
    }
}

void CentredTextCtrl::_paint_inset() {
    if (_inset == VerticalInset{}) return;
    const HWND hwnd = static_cast<HWND>(GetHWND());
    RECT window;
    RECT client;
    ::GetWindowRect(hwnd, &window);
    ::GetClientRect(hwnd, &client);
    POINT origin{0, 0};
    ::ClientToScreen(hwnd, &origin);
    ::OffsetRect(&client, origin.x - window.left, origin.y - window.top);  // window coordinates
    const RECT above{client.left, client.top - _inset.top, client.right, client.top};
    const RECT below{client.left, client.bottom, client.right, client.bottom + _inset.bottom};
    // The rows lie outside the client area, so painting needs the whole window's DC, whose origin
    // is the window's corner.
    const HDC dc = ::GetWindowDC(hwnd);
    const HBRUSH brush = ::CreateSolidBrush(GetBackgroundColour().GetPixel());
    ::FillRect(dc, &above, brush);
    ::FillRect(dc, &below, brush);
    ::DeleteObject(brush);
    ::ReleaseDC(hwnd, dc);
}

#endif

}  // namespace ui
