#include "ui/sound.h"

#include "text/path.h"
#include "ui/utf8.h"

#include <wx/log.h>
#include <wx/sound.h>

namespace ui {

void play_wav(const std::filesystem::path& wav) {
    wxLogNull quiet;  // a sound the toolkit cannot read is no reason to say anything
    wxSound sound;
    if (sound.Create(utf8(text::path_to_utf8(wav))) && sound.IsOk()) sound.Play(wxSOUND_ASYNC);
}

}  // namespace ui
