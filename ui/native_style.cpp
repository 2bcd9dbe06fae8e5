/*
 * Recolours the button inside a choice control and finds the focused control, going to GTK
 * directly where wx does not reach. One path turns two colours into a style sheet and walks down
 * the native widgets to apply it; the other asks wx first, then maps GTK's focus widget back to
 * the wx window around it. Neither keeps state between calls.
 */
#include "ui/native_style.h"

#include <wx/choice.h>
#include <wx/colour.h>
#include <wx/string.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace ui {

#ifdef __WXGTK__
namespace {

// The button sits inside the combo box's internal children, which only forall reaches.
void add_to_buttons(GtkWidget* widget, GtkCssProvider* provider) {
    // A provider added to a style context affects that widget alone, not its children, so each
    // button found gets it.
    if (GTK_IS_BUTTON(widget))
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                add_to_buttons(child, static_cast<GtkCssProvider*>(data));
            },
            provider);
}

// The deepest window below parent whose widget is focus or holds it.
wxWindow* window_holding(wxWindow* parent, GtkWidget* focus) {
    for (wxWindow* child : parent->GetChildren()) {
        GtkWidget* widget = child->GetHandle();
        // A widget does not count as its own ancestor, hence the separate test for equality.
        if (widget && (widget == focus || gtk_widget_is_ancestor(focus, widget))) {
            wxWindow* inner = window_holding(child, focus);
            return inner ? inner : child;
        }
    }
    return nullptr;
}

}  // namespace
#endif

void colour_choice_button(wxChoice* choice, const wxColour& background, const wxColour& text) {
#ifdef __WXGTK__
    const wxString css = wxString::Format(
        "button { background-image: none; background-color: %s; color: %s; text-shadow: none; }",
        background.GetAsString(wxC2S_HTML_SYNTAX), text.GetAsString(wxC2S_HTML_SYNTAX));
    GtkCssProvider* provider = gtk_css_provider_new();
    // The -1 says that the text is zero-terminated.
    gtk_css_provider_load_from_data(provider, css.utf8_str(), -1, nullptr);
    add_to_buttons(choice->GetHandle(), provider);
    // Drops the creating reference; the style contexts hold their own.
    g_object_unref(provider);
#else
    (void)choice;
    (void)background;
    (void)text;
#endif
}

wxWindow* focused_control(wxWindow* top) {
    if (wxWindow* focus = wxWindow::FindFocus()) return focus;
#ifdef __WXGTK__
    if (top && top->GetHandle() && GTK_IS_WINDOW(top->GetHandle()))
        if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top->GetHandle())))
            return window_holding(top, focus);
#else
    (void)top;
#endif
    return nullptr;
}

}  // namespace ui
