// The download job's window side: starting it, its thread's reports, its end.
#include "ui/main_window.h"

#include "app/paths.h"
#include "app/settings.h"
#include "download/job.h"
#include "ui/post.h"
#include "ui/utf8.h"

#include <thread>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sound.h>
#include <wx/textctrl.h>

namespace ui {
namespace {

namespace fs = std::filesystem;

long icon_style(download::BoxIcon icon) {
    switch (icon) {
        case download::BoxIcon::information: return wxICON_INFORMATION;
        case download::BoxIcon::warning: return wxICON_WARNING;
        case download::BoxIcon::error: break;
    }
    return wxICON_ERROR;
}

// The job's reports, posted to the window while it exists; a closed window
// drops them. Texts cross as plain UTF-8 and become wxStrings on arrival.
class PostingSink : public download::JobSink {
public:
    explicit PostingSink(std::weak_ptr<Sendefang*> window) : _window(std::move(window)) {}

    void status(const std::string& text, std::optional<double> gauge) override {
        deliver([text, gauge](Sendefang& w) {
            w._status(utf8(text), gauge);
            w._job_progress.gauge(gauge);
        });
    }
    void mark(long row, const std::string& text) override {
        deliver([row, text](Sendefang& w) {
            w.result_list->mark_status(row, utf8(text));
            w._job_progress.row_marked(row);
        });
    }
    // Status texts and marks take a second turn of the queue; boxes and the
    // end take one too, so they show in the order the thread made them.
    void box(const std::string& message, const std::string& caption, download::BoxIcon icon) override {
        // A failed episode's box turns the taskbar button red while it waits.
        const bool failure = icon == download::BoxIcon::error;
        deliver([message, caption, style = icon_style(icon), failure](Sendefang& w) {
            w.CallAfter([&w, message, caption, style, failure] {
                if (!still_open(w)) return;
                if (failure) w._job_progress.error_box_opened();
                wxMessageBox(utf8(message), utf8(caption), wxOK | style, &w);
                if (failure && still_open(w)) w._job_progress.error_box_closed();
            });
        });
    }
    void done(std::size_t total, const std::string& folder) override {
        deliver([total, folder](Sendefang& w) {
            w.CallAfter([&w, total, folder] {
                if (still_open(w)) w._done(total, utf8(folder));
            });
        });
    }

private:
    void deliver(std::function<void(Sendefang&)> step) {
        post_to_ui([window = _window, step = std::move(step)] {
            if (auto self = window.lock(); self && still_open(**self)) step(**self);
        });
    }

    std::weak_ptr<Sendefang*> _window;
};

}  // namespace

void play_wav(const fs::path& wav) {
    wxLogNull quiet;  // a sound the toolkit cannot read is no reason to say anything
    wxSound sound;
    if (sound.Create(utf8(app::path_to_utf8(wav))) && sound.IsOk()) sound.Play(wxSOUND_ASYNC);
}

void Sendefang::on_download(wxCommandEvent&) {
    const std::vector<long> checked = result_list->get_checked_indices();
    if (checked.empty()) {
        wxMessageBox(L"Bitte mindestens eine Episode mit der Leertaste auswählen.", "Hinweis",
                     wxOK | wxICON_WARNING, this);
        result_list->SetFocus();
        return;
    }
    if (is_downloading || is_searching) return;  // a page fetch may run alongside

    std::string folder = folder_text->GetValue().utf8_string();
    if (date_cb->IsChecked()) {
        // Without a folder the dated one goes where downloads go by default.
        const fs::path parent =
            folder.empty() ? app::paths().DEFAULT_DOWNLOAD_DIR : app::path_from_utf8(folder);
        const download::LocalDate today = _services.today ? _services.today() : download::local_today();
        folder = app::path_to_utf8(parent / download::date_folder_name(today));
    }
    // A folder that cannot be made stops the job before it starts.
    if (const std::string reason = download::create_folder(folder); !reason.empty()) {
        const wxString message = folder.empty()
                                     ? utf8(reason)
                                     : L"Der Speicherordner lässt sich nicht anlegen:\n" + utf8(folder) +
                                           "\n\n" + utf8(reason);
        wxMessageBox(message, "Fehler", wxOK | wxICON_ERROR, this);
        return;
    }

    is_downloading = true;
    dl_btn->Disable();
    app::save_download_dir(folder);
    download::Params params{folder, format_choice->GetStringSelection().utf8_string(),
                            audio_choice->GetStringSelection().utf8_string()};
    download::WorkList selections;
    for (long idx : checked) selections.push_back({idx, result_list->get_entry(idx)});
    _job_progress.begin(_services.taskbar ? _services.taskbar(*this) : nullptr, checked);
    std::thread(&Sendefang::_dl_t, _services.download, std::weak_ptr<Sendefang*>(_handle),
                std::move(selections), std::move(params))
        .detach();
}

void Sendefang::_dl_t(download::Downloader download, std::weak_ptr<Sendefang*> window,
                      download::WorkList selections, download::Params params) {
    PostingSink sink(std::move(window));
    try {
        download::run_job(selections, params, download, sink);
    } catch (...) {
        // Never leave the window in the running state.
        sink.done(selections.size(), params.folder);
    }
}

void Sendefang::_done(std::size_t total, const wxString& folder) {
    is_downloading = false;
    _job_progress.end();
    dl_btn->Enable();
    _status(wxString::Format(L"%zu Downloads abgeschlossen.", total), 100);
    _play_done_sound();
    wxMessageBox(wxString::Format(L"%zu Downloads abgeschlossen!\n\nDateien gespeichert in:\n", total) + folder,
                 "Downloads fertig", wxOK | wxICON_INFORMATION, this);
}

void Sendefang::_play_done_sound() {
    try {
        const fs::path& wav = app::paths().SOUND_FILE;
        std::error_code ec;
        if (fs::is_regular_file(wav, ec) && _services.play_sound) _services.play_sound(wav);
    } catch (...) {
        // The chime is a nicety: nothing to report.
    }
}

}  // namespace ui
