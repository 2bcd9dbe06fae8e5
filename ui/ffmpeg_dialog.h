#pragma once

// The progress dialog of the one-time FFmpeg fetch at start, and the start-up
// step that runs the provisioning behind it.

#include "ffmpeg/provision.h"

#include <filesystem>
#include <optional>
#include <wx/string.h>

class wxProgressDialog;

namespace ui {

// The toolkit's progress dialog: no parent, modal for the whole application,
// hiding itself at its maximum, no cancel button, no time displays.
class FfmpegProgressDialog final : public ffmpeg::ProgressUi {
public:
    FfmpegProgressDialog() = default;
    ~FfmpegProgressDialog() override;
    FfmpegProgressDialog(const FfmpegProgressDialog&) = delete;
    FfmpegProgressDialog& operator=(const FfmpegProgressDialog&) = delete;

    void show(const std::string& title, const std::string& message, int range) override;
    void pulse() override;
    void update(int value, const std::optional<std::string>& message) override;
    void destroy() override;

    // The dialog while it exists (tests look at it).
    wxProgressDialog* dialog() const { return _dialog; }

private:
    wxProgressDialog* _dialog = nullptr;
};

// A failure's text for a message box: UTF-8, else the C library's encoding,
// else a fixed German text.
wxString failure_text(const char* what);

// The error box's text when FFmpeg could not be set up: what failed, why,
// what it means for downloads, and that the next start tries again.
wxString setup_failure_message(const wxString& reason);

// Start-up: makes sure FFmpeg can be found, behind the progress dialog, and
// returns the absolute path of the ffmpeg that downloads will run. On a
// failure it shows an error box titled "Fehler" and returns nothing; the
// program goes on without FFmpeg. A program built without a source for
// FFmpeg that finds none shows instead where to put it ("FFmpeg fehlt").
std::optional<std::filesystem::path> provision_ffmpeg_at_start(const ffmpeg::Settings& settings,
                                                               ffmpeg::Environment& env);

}  // namespace ui
