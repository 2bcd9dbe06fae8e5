#pragma once

#include <wx/textctrl.h>

namespace ui {

// Rows above and below one line of text of `line_height` that centre it in a
// field whose inside (within its border) is `inner_height` tall; the odd row
// goes below. Nothing when the line does not fit.
struct VerticalInset {
    int top = 0;
    int bottom = 0;
    bool operator==(const VerticalInset&) const = default;
};
VerticalInset centred_line_inset(int inner_height, int line_height);

// A single-line text field that shows its text in its vertical middle. GTK
// centres the text by itself; Windows' edit control draws it at the top, so
// there the field narrows its client area to the line by centred_line_inset
// and paints the rows around it in its background colour.
class CentredTextCtrl : public wxTextCtrl {
public:
    CentredTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                    const wxSize& size, long style);

#ifdef __WXMSW__
    bool SetFont(const wxFont& font) override;

protected:
    WXLRESULT MSWWindowProc(WXUINT message, WXWPARAM wparam, WXLPARAM lparam) override;

private:
    void _reframe();
    void _paint_inset();

    VerticalInset _inset;
#endif
};

}  // namespace ui
