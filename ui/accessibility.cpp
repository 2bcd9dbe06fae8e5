/*
 * On GTK, gives a control its caption as accessible name; elsewhere it does nothing.
 */
#include "ui/accessibility.h"

#include <wx/stattext.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace ui {

void name_by_caption(wxWindow* control, wxStaticText* caption) {
#ifdef __WXGTK__
    AtkObject* field = gtk_widget_get_accessible(control->GetHandle());
    if (!field) return;
    // GetLabelText leaves out the mnemonic markers.
    atk_object_set_name(field, caption->GetLabelText().utf8_str());
    if (AtkObject* label = gtk_widget_get_accessible(caption->GetHandle())) {
        // An ATK relation runs one way, so each object gets its own end.
        atk_object_add_relationship(field, ATK_RELATION_LABELLED_BY, label);
        atk_object_add_relationship(label, ATK_RELATION_LABEL_FOR, field);
    }
#else
    (void)control;
    (void)caption;
#endif
}

}  // namespace ui
