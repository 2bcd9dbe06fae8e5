#include "ui/ffmpeg_dialog.h"

#include "messages/transfer_text.h"
#include "text/utf8.h"
#include "ui/app_icon.h"
#include "ui/utf8.h"

#include <exception>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

namespace ui {

FfmpegProgressDialog::~FfmpegProgressDialog() {
    destroy();
}

void FfmpegProgressDialog::show(const std::string& title, const std::string& message, int range) {
    destroy();
    _dialog = new wxProgressDialog(utf8(title), utf8(message), range, nullptr, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    set_app_icon(*_dialog);
}

void FfmpegProgressDialog::pulse() {
    if (_dialog) _dialog->Pulse();
}

void FfmpegProgressDialog::update(int value, const std::optional<std::string>& message) {
    // Without cancel button the answers say nothing: they are not looked at.
    if (_dialog) _dialog->Update(value, message ? utf8(*message) : wxString());
}

void FfmpegProgressDialog::destroy() {
    // Deleted at once rather than with Destroy(): no event loop runs yet to
    // delete it later, and the main window must not appear behind it.
    delete _dialog;
    _dialog = nullptr;
}

wxString failure_text(const char* what) {
    if (what && *what) return utf8(text::valid_utf8(what));
    return L"FFmpeg lässt sich nicht einrichten.";
}

wxString setup_failure_message(const wxString& reason) {
    return L"FFmpeg konnte nicht eingerichtet werden.\n\nGrund: " + reason +
           L"\n\nOhne FFmpeg schlägt jeder Download bei der Umwandlung fehl. "
           L"Beim nächsten Start versucht Sendefang erneut, FFmpeg einzurichten.";
}

std::optional<std::filesystem::path> provision_ffmpeg_at_start(const ffmpeg::Settings& settings,
                                                               ffmpeg::Environment& env) {
    wxString failure;
    bool no_source = false;
    {
        FfmpegProgressDialog dialog;
        try {
            ffmpeg::ensure_ffmpeg(settings, dialog, env);
            return ffmpeg::resolve_ffmpeg(env);
        } catch (const ffmpeg::NoSource& e) {
            failure = failure_text(e.what());
            no_source = true;
        } catch (const std::exception& e) {
            failure = failure_text(messages::failure_text(e).c_str());  // a failed fetch in German
        } catch (...) {
            failure = failure_text(nullptr);
        }
    }  // the dialog is gone before the box appears
    if (no_source) {
        // Nothing failed: the advice is the whole message.
        wxMessageBox(failure, L"FFmpeg fehlt", wxOK | wxICON_WARNING);
    } else {
        wxMessageBox(setup_failure_message(failure), "Fehler", wxOK | wxICON_ERROR);
    }
    return std::nullopt;
}

}  // namespace ui
