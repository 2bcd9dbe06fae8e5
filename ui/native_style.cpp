#include "ui/native_style.h"

#include <wx/choice.h>
#include <wx/colour.h>
#include <wx/string.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace ui {

#ifdef __WXGTK__
namespace {

// The button sits inside the combo box's internal children, which only forall reaches.
void add_to_buttons(GtkWidget* widget, GtkCssProvider* provider) {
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

}  // namespace
#endif

void colour_choice_button(wxChoice* choice, const wxColour& background, const wxColour& text) {
#ifdef __WXGTK__
    const wxString css = wxString::Format(
        "button { background-image: none; background-color: %s; color: %s; text-shadow: none; }",
        background.GetAsString(wxC2S_HTML_SYNTAX), text.GetAsString(wxC2S_HTML_SYNTAX));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.utf8_str(), -1, nullptr);
    add_to_buttons(choice->GetHandle(), provider);
    g_object_unref(provider);
#else
    (void)choice;
    (void)background;
    (void)text;
#endif
}

}  // namespace ui
