#include "ui/app_icon.h"

#include <wx/iconbndl.h>
#include <wx/toplevel.h>

#ifndef __WXMSW__
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#endif

namespace ui {

wxIconBundle app_icons() {
#ifdef __WXMSW__
    // The icon group in the resources, the one Explorer shows (app/sendefang.rc).
    return wxIconBundle(wxS("AAA_SENDEFANG"), nullptr);
#else
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxIconBundle bundle;
    for (const IconPng& png : icon_pngs()) {
        wxLogNull quiet;  // a size that does not load is left out
        wxMemoryInputStream in(png.data, png.length);
        const wxImage image(in, wxBITMAP_TYPE_PNG);
        if (!image.IsOk()) continue;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        bundle.AddIcon(icon);
    }
    return bundle;
#endif
}

void set_app_icon(wxTopLevelWindow& window) {
    const wxIconBundle icons = app_icons();
    if (icons.IsOk()) window.SetIcons(icons);
}

}  // namespace ui
