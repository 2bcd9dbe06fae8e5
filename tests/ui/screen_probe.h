#pragma once
// What the toolkit really shows: label texts, accessible names and screen pixels.

#include <algorithm>
#include <cmath>
#include <map>
#include <wx/gdicmn.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace test {

#ifdef __WXGTK__
inline constexpr bool CAN_PROBE_TOOLKIT = true;

// The text the GTK label draws (a mnemonic marker would be gone from it).
inline wxString shown_text(wxStaticText* label) {
    return wxString::FromUTF8(gtk_label_get_text(GTK_LABEL(label->GetHandle())));
}

inline AtkObject* accessible(wxWindow* w) { return gtk_widget_get_accessible(w->GetHandle()); }

// The name a screen reader reads for the control.
inline wxString accessible_name(wxWindow* w) {
    const char* name = atk_object_get_name(accessible(w));
    return name ? wxString::FromUTF8(name) : wxString();
}

// Position among its siblings in the accessibility tree.
inline int accessible_index(wxWindow* w) { return atk_object_get_index_in_parent(accessible(w)); }

// The screen's pixels (the X server's, after the toolkit has drawn).
inline wxImage grab_screen(const wxRect& area) {
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y,
                                                   area.width, area.height);
    if (!pixbuf) return {};
    wxImage image(area.width, area.height);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            image.SetRGB(x, y, p[0], p[1], p[2]);
        }
    g_object_unref(pixbuf);
    return image;
}

// Where a GTK widget inside w is drawn, in screen coordinates.
inline wxRect screen_rect_of(GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    return {ox + x, oy + y, a.width, a.height};
}
#else
inline constexpr bool CAN_PROBE_TOOLKIT = false;
inline wxString shown_text(wxStaticText* label) { return label->GetLabelText(); }
inline wxString accessible_name(wxWindow*) { return {}; }
inline int accessible_index(wxWindow*) { return -1; }
inline wxImage grab_screen(const wxRect&) { return {}; }
#endif

// WCAG 2 relative luminance and contrast ratio.
inline double luminance(unsigned char r, unsigned char g, unsigned char b) {
    auto lin = [](unsigned char c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

inline double contrast(double l1, double l2) {
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

inline std::map<unsigned long, int> colour_counts(const wxImage& image) {
    std::map<unsigned long, int> counts;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            ++counts[(image.GetRed(x, y) << 16) | (image.GetGreen(x, y) << 8) | image.GetBlue(x, y)];
    return counts;
}

inline double luminance_of(unsigned long rgb) {
    return luminance(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff);
}

// The most common colour of an image: its background.
inline unsigned long dominant_colour(const wxImage& image) {
    const auto counts = colour_counts(image);
    if (counts.empty()) return 0;
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// Contrast between an image's background and the pixel that stands out from it
// most (the core of the text's strokes).
inline double text_contrast(const wxImage& image) {
    const double l_bg = luminance_of(dominant_colour(image));
    double best = 1;
    for (const auto& [rgb, n] : colour_counts(image)) best = std::max(best, contrast(l_bg, luminance_of(rgb)));
    return best;
}

}  // namespace test
