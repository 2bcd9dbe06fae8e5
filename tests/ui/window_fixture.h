#pragma once
// A real main window under a real X server, with the outside world scripted.

#include "config/paths.h"
#include "catalogue/episode.h"
#include "scripted_download.h"
#include "tests/support/gui_test.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test {

using catalogue::Episode;

inline std::vector<Episode> episodes(int n, const std::string& tag = "E") {
    std::vector<Episode> out;
    for (int i = 0; i < n; ++i) {
        Episode e;
        e.title = tag + " Titel " + std::to_string(i + 1);
        e.show = "Sendung";
        e.station = "Sender";
        e.duration = 60.0 * (i + 1);
        e.publish_date = "2026-01-02";
        e.url = "https://media.example/" + tag + std::to_string(i + 1) + ".mp3";
        e.play_url = e.url;
        e.website = "https://www.example/episode/" + tag + std::to_string(i + 1);
        out.push_back(e);
    }
    return out;
}

using test_support::TestModalHook;

// The window tests' dialog hook. It keeps a copy of each expectation: a test
// that stops at a failed ASSERT destroys its own before TearDown asks the hook
// about them, and the toolkit would call a destroyed one's methods.
class KeepingModalHook : public TestModalHook {
public:
    template <class Expectation>
    void AddExpectation(const Expectation& expectation) {
        _kept.push_back(std::make_unique<Expectation>(expectation));
        TestModalHook::AddExpectation(*_kept.back());
    }

private:
    std::vector<std::unique_ptr<wxModalExpectation>> _kept;
};

// A message box as the user saw it.
struct SeenBox {
    wxString message, caption;
    long style = 0;
    bool shown = false;
};

class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
    explicit ExpectMessage(SeenBox* seen) : _seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        *_seen = {dlg->GetMessage(), dlg->GetTitle(), dlg->GetMessageDialogStyle(), true};
        return wxID_OK;
    }

private:
    SeenBox* _seen;
};

// Pumps the event loop until pred holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        wxTheApp->Yield(true);
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// The search, scripted per call: each call takes the next reply in turn.
// A reply can wait on a gate so a test can look at the window while it runs.
class ScriptedSearch {
public:
    struct Reply {
        std::vector<Episode> entries;
        std::string error;  // non-empty: the search throws this text
        bool hold = false;  // wait until release()
    };

    void push(Reply reply) {
        std::lock_guard lock(_mutex);
        _replies.push_back(std::move(reply));
    }
    void push(std::vector<Episode> entries) { push(Reply{std::move(entries), {}, false}); }
    void push_error(std::string text) { push(Reply{{}, std::move(text), false}); }
    void push_held(std::vector<Episode> entries) { push(Reply{std::move(entries), {}, true}); }

    void release() {
        std::lock_guard lock(_mutex);
        _released = true;
        _cv.notify_all();
    }

    struct Call {
        std::string query;
        int max_results;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    size_t call_count() const { return calls().size(); }
    // Calls that have returned or thrown, so their reply is on its way.
    size_t answered() const {
        std::lock_guard lock(_mutex);
        return _answered;
    }

    std::vector<Episode> operator()(const std::string& query, int n) {
        std::unique_lock lock(_mutex);
        _calls.push_back({query, n});
        if (_replies.empty()) throw std::runtime_error("no scripted reply");
        Reply reply = std::move(_replies.front());
        _replies.erase(_replies.begin());
        if (reply.hold) {
            _released = false;
            _cv.wait(lock, [this] { return _released; });
        }
        ++_answered;
        if (!reply.error.empty()) throw std::runtime_error(reply.error);
        return reply.entries;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<Reply> _replies;
    std::vector<Call> _calls;
    bool _released = false;
    size_t _answered = 0;
};

// The window with its commands counted; the real ones still run.
class TestWindow : public ui::Sendefang {
public:
    using ui::Sendefang::Sendefang;
    int downloads = 0, page_prevs = 0, page_nexts = 0;

    void on_download(wxCommandEvent& e) override {
        ++downloads;
        ui::Sendefang::on_download(e);
    }
    void on_page_prev(wxCommandEvent& e) override {
        ++page_prevs;
        ui::Sendefang::on_page_prev(e);
    }
    void on_page_next(wxCommandEvent& e) override {
        ++page_nexts;
        ui::Sendefang::on_page_next(e);
    }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("sendefang-ui-" + std::to_string(::getpid()) + "-" + std::to_string(++_serial));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "Sendefang");
        paths = config::InstallPaths::for_program_folder(root / "Sendefang");
        std::filesystem::create_directories(paths.DEFAULT_DOWNLOAD_DIR);

        services.paths = paths;

        services.search = [s = search](const std::string& q, int n) { return (*s)(q, n); };
        services.open_url = [this](const wxString& url) { opened.push_back(url); };
        services.bell = [this] { ++bells; };
        services.download = [d = downloader](const download::Request& r, download::Conversions& c,
                                             const download::Done& done) { (*d)(r, c, done); };
        services.today = [this] { return today; };
        services.play_sound = [this](const std::filesystem::path& wav) { sounds.push_back(wav); };
        window = new TestWindow(services);
        settle();
    }

    void TearDown() override {
        modal.CheckUnmetExpectations();
        search->release();
        downloader->release_all();
        if (window) window->Destroy();
        settle();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Lets posted calls land.
    void settle() { pump_for(std::chrono::milliseconds(30)); }

    // Gives ctrl the keyboard focus the way a user would see it.
    void focus(wxWindow* ctrl) {
        window->Raise();
        ctrl->SetFocus();
        ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == ctrl; }))
            << "focus did not reach " << ctrl->GetClassInfo()->GetClassName();
    }

    void key(int keycode, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.Char(keycode, modifiers);
        settle();
    }

    void populate(const std::vector<Episode>& entries) {
        window->controls().result_list->populate(entries);
        settle();
    }

    wxString cell(long row, int col) const { return window->controls().result_list->GetItemText(row, col); }

    // Closes the window as the user would; the test goes on without it.
    void close_window() {
        window->Close(true);
        window = nullptr;
        settle();
    }

    KeepingModalHook modal;
    std::filesystem::path root;
    config::InstallPaths paths;
    std::shared_ptr<ScriptedSearch> search = std::make_shared<ScriptedSearch>();
    std::vector<wxString> opened;
    int bells = 0;
    std::shared_ptr<ScriptedDownload> downloader = std::make_shared<ScriptedDownload>();
    ui::WindowServices services;  // what the window was given, for a second window
    download::LocalDate today{2031, 5, 6};
    std::vector<std::filesystem::path> sounds;  // what the completion sound played
    TestWindow* window = nullptr;

private:
    static inline int _serial = 0;
};

}  // namespace test
