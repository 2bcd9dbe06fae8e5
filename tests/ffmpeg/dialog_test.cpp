// The toolkit's progress dialog as provisioning drives it, and the error box at start.
#include "ui/ffmpeg_dialog.h"

#include "helpers.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "tests/support/gui_test.h"
#include "tests/support/loopback_server.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/testing.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace ffmpeg_test;

// What the dialog looked like after one call.
struct Seen {
    // The label look() was given; an update also carries its value, as in "update 60".
    std::string call;
    bool exists = false;
    wxString title, message;
    // Both stay at -1 when look() finds no dialog, so a checked value of 60 or 100 also proves
    // that the dialog existed.
    int value = -1, range = -1;
    bool shown = false;
    int texts = 0, buttons = 0;
    bool other_window_enabled = true;
    bool has_parent = false;
    size_t top_windows = 0;
};

// Drives the real dialog and looks at it after each call.
class LookingUi final : public ffmpeg::ProgressUi {
public:
    // Public so that look() and a test can reach the same dialog that provisioning drives through
    // the overrides below.
    ui::FfmpegProgressDialog real;
    std::vector<Seen> seen;

    // The call goes to the real dialog first and the snapshot follows, so an entry in seen
    // describes the state that the call left behind.
    void show(const std::string& t, const std::string& m, int r) override {
        real.show(t, m, r);
        look("show");
    }
    void pulse() override {
        real.pulse();
        look("pulse");
    }
    void update(int v, const std::optional<std::string>& m) override {
        real.update(v, m);
        look("update " + std::to_string(v));
    }
    // By the time look() runs, dialog() is expected to return null, so this entry keeps the
    // defaults of Seen apart from the call, the window count and the state of the other window.
    void destroy() override {
        real.destroy();
        look("destroy");
    }

private:
public:
    // Not owned. look() dereferences it on every call, so the test has to clear it before that
    // window is destroyed.
    wxWindow* other = nullptr;  // a window that exists meanwhile

private:
    void look(const std::string& call) {
        Seen s;
        if (other) s.other_window_enabled = other->IsEnabled();
        s.call = call;
        // Taken outside the dialog check, so that the count after destroy can show whether a
        // window was left over.
        s.top_windows = wxTopLevelWindows.GetCount();
        if (wxProgressDialog* d = real.dialog()) {
            s.exists = true;
            s.title = d->GetTitle();
            s.message = d->GetMessage();
            s.value = d->GetValue();
            s.range = d->GetRange();
            s.shown = d->IsShown();
            // Walks the direct children only. The toolkit adds a button for cancel or skip and
            // extra static texts for time displays, so one text and no button means a plain
            // message with a gauge.
            for (wxWindow* child : d->GetChildren()) {
                if (dynamic_cast<wxStaticText*>(child)) ++s.texts;
                if (dynamic_cast<wxButton*>(child)) ++s.buttons;
            }
            s.has_parent = d->GetParent() != nullptr;
        }
        seen.push_back(s);
    }
};

using test_support::TestModalHook;

// Filled while the message box is being invoked, since the dialog object is gone once the start
// has returned.
struct SeenBox {
    wxString message, caption;
    long style = 0;
    size_t top_windows = 0;
};

// Stands in for the user: the hook hands the message box to OnInvoked() instead of leaving it to
// wait for a click.
class ExpectBox : public wxExpectModalBase<wxMessageDialog, ExpectBox> {
public:
    explicit ExpectBox(SeenBox* seen) : seen_(seen) {}

protected:
    // The method is const, so what it sees goes out through the pointer and not into a member.
    int OnInvoked(wxMessageDialog* dlg) const override {
        // GTK's message box is native, not one of the toolkit's top-level windows.
        *seen_ = {dlg->GetMessage(), dlg->GetTitle(), dlg->GetMessageDialogStyle(), wxTopLevelWindows.GetCount()};
        // Becomes the result of ShowModal(), as if OK had been pressed, so the start continues
        // without blocking the test.
        return wxID_OK;
    }

private:
    // Not owned; the SeenBox must outlive the last box this expectation answers.
    SeenBox* seen_;
};

class Dialog : public ::testing::Test {
protected:
    // One set of test certificates serves the whole suite; the tests only read from it, so sharing
    // it does not tie them together.
    static void SetUpTestSuite() { pki_ = new test_support::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    TempDir tmp;
    ffmpeg::Settings settings;
    FakeEnvironment env;

    // Googletest builds a new fixture for each test, so these paths lie in a fresh temporary
    // folder. The folder "empty" is not created here, so a lookup through PATH finds no ffmpeg and
    // the start has to provision one.
    void SetUp() override {
        settings.ffmpeg_dir = tmp.path / "ffmpeg_bin";
        settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
        settings.ca_file = pki_->ca_file();
        env.path = (tmp.path / "empty").string();
    }
    // The first start, which fails and says so in exactly one box.
    SeenBox start_that_fails_with_a_box() {
        // Declared first and so destroyed last, after the box and the expectation it points to
        // have served the call below.
        TestModalHook hook;
        SeenBox box;
        const ExpectBox expect(&box);  // the hook keeps a pointer to it
        hook.AddExpectation(expect);
        EXPECT_FALSE(ui::provision_ffmpeg_at_start(settings, env));
        // A box that never appeared raises no error by itself; this check turns the missing one
        // into a failure.
        hook.CheckUnmetExpectations();
        return box;
    }
    static test_support::TestPki* pki_;
};
test_support::TestPki* Dialog::pki_ = nullptr;

TEST_F(Dialog, FullRunShowsPulsesUpdatesAndIsDestroyed) {
    const std::string archive = ZipBuilder().file("bin/ffmpeg", "#!/bin/sh\n", 0100755).bytes();
    // The certificate comes from the same test PKI whose CA file SetUp() put into the settings,
    // which is what lets the HTTPS fetch succeed.
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", archive, "application/zip"),
                                        {.tls = pki_->server()});
    settings.archive_url = server.url("/Kistwerk/FFMPEG.zip");
    // Computed from the very bytes the server sends, so the digest check passes.
    settings.archive_sha256 = platform::to_hex(platform::sha256(archive));

    LookingUi looking;
    auto* other = new wxFrame(nullptr, wxID_ANY, "other");
    other->Show();
    looking.other = other;
    // Counted with the other frame already open, so the dialog alone accounts for a difference of
    // one.
    const size_t before = wxTopLevelWindows.GetCount();
    ffmpeg::ensure_ffmpeg(settings, looking, env);
    // Cleared before Destroy() so that no later look() can follow a dangling pointer.
    looking.other = nullptr;
    EXPECT_TRUE(other->IsEnabled()) << "enabled again once the dialog is gone";
    other->Destroy();
    // Destroying a top-level window is deferred, so the event loop gets a turn to carry it out.
    // The argument true makes a nested yield return quietly.
    wxTheApp->Yield(true);

    // ASSERT and not EXPECT, because the fixed indices 0 to 5 below would read past the end of a
    // shorter list.
    ASSERT_EQ(looking.seen.size(), 6u);
    const Seen& shown = looking.seen[0];
    EXPECT_EQ(shown.call, "show");
    EXPECT_TRUE(shown.exists);
    EXPECT_EQ(shown.title, "FFmpeg einrichten");
    EXPECT_EQ(shown.message, wxString::FromUTF8("FFmpeg wird heruntergeladen (nur einmal nötig)..."));
    EXPECT_EQ(shown.range, 100);
    EXPECT_TRUE(shown.shown);
    EXPECT_FALSE(shown.has_parent);
    EXPECT_EQ(shown.buttons, 0) << "no cancel or skip button";
    EXPECT_EQ(shown.texts, 1) << "the message only, no time displays";
    EXPECT_FALSE(shown.other_window_enabled) << "modal for the whole application";
    EXPECT_EQ(shown.top_windows, before + 1);

    EXPECT_EQ(looking.seen[1].call, "pulse");
    EXPECT_EQ(looking.seen[2].call, "update 60");
    EXPECT_EQ(looking.seen[2].value, 60);
    EXPECT_EQ(looking.seen[2].message, "Entpacke FFmpeg...");
    EXPECT_EQ(looking.seen[3].call, "update 90");
    EXPECT_EQ(looking.seen[3].value, 90);
    EXPECT_EQ(looking.seen[3].message, "Konfiguriere Pfad...");
    EXPECT_EQ(looking.seen[4].call, "update 100");
    EXPECT_EQ(looking.seen[4].value, 100);
    EXPECT_EQ(looking.seen[4].message, "Konfiguriere Pfad...");  // kept
    // The value of 100 read above shows that the dialog object still exists here; it is merely
    // hidden, and the destroy call that follows removes it.
    EXPECT_FALSE(looking.seen[4].shown) << "hides itself at its maximum";
    EXPECT_EQ(looking.seen[5].call, "destroy");
    EXPECT_FALSE(looking.seen[5].exists);
    // The other frame is still counted, since it is destroyed only after provisioning has
    // returned.
    EXPECT_EQ(looking.seen[5].top_windows, before);
}

TEST_F(Dialog, FailureAtStartShowsTheErrorBoxAfterTheDialogIsGone) {
    test_support::LoopbackServer server(test_support::http_reply(404, "Not Found", "weg", "text/plain"),
                                        {.tls = pki_->server()});
    settings.archive_url = server.url("/Kistwerk/FFMPEG.zip");
    // 64 characters is the length of a SHA-256 digest in hex. A digest must be present for the
    // fetch to start, as the test with a cleared one shows; this run ends at the 404 reply.
    settings.archive_sha256 = std::string(64, '0');
    const size_t before = wxTopLevelWindows.GetCount();

    const SeenBox box = start_that_fails_with_a_box();

    EXPECT_EQ(box.caption, "Fehler");
    // The reason alone ("HTTP Error 404") would not tell a user what failed or what follows.
    EXPECT_EQ(box.message, wxString::FromUTF8("FFmpeg konnte nicht eingerichtet werden.\n\n"
                                              "Grund: HTTP Error 404: Not Found\n\n"
                                              "Ohne FFmpeg schlägt jeder Download bei der Umwandlung fehl. "
                                              "Beim nächsten Start versucht Sendefang erneut, FFmpeg einzurichten."));
    // The style is a bit mask, so each flag is tested by itself and other bits may be set as well.
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_TRUE(box.style & wxOK);
    // This count was taken inside OnInvoked(), while the box was up; the next one is taken after
    // the start has returned.
    EXPECT_EQ(box.top_windows, before) << "the progress dialog is gone before the box appears";
    EXPECT_EQ(wxTopLevelWindows.GetCount(), before);
}

TEST_F(Dialog, DigestMismatchIsReportedInGerman) {
    const std::string archive = ZipBuilder().file("bin/ffmpeg", "#!/bin/sh\n", 0100755).bytes();
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", archive, "application/zip"),
                                        {.tls = pki_->server()});
    settings.archive_url = server.url("/Kistwerk/FFMPEG.zip");
    // The digest of different bytes: the archive arrives complete and only the comparison fails.
    settings.archive_sha256 = platform::to_hex(platform::sha256("another archive"));

    const SeenBox box = start_that_fails_with_a_box();

    EXPECT_EQ(box.caption, "Fehler");
    // The frame around the reason is spelled out in the 404 test, so this one builds it with the
    // program's own function and pins down just the reason.
    EXPECT_EQ(box.message, ui::setup_failure_message(
                               wxString::FromUTF8("Die Prüfsumme des heruntergeladenen FFmpeg-Archivs stimmt nicht.")));
    EXPECT_FALSE(fs::exists(settings.ready_marker));
}

// A server that sends its header and then holds the connection cannot keep
// the first start waiting: the box says it stopped answering.
TEST_F(Dialog, AServerThatFallsSilentEndsTheStartWithABox) {
    const std::string archive = ZipBuilder().file("bin/ffmpeg", "#!/bin/sh\n", 0100755).bytes();
    const std::string reply = test_support::http_reply(200, "OK", archive, "application/zip");
    // The cut falls right after the blank line that ends the header. If that line's four bytes
    // began at offset 120, 124 bytes would go out: the full header and no byte of the body.
    test_support::LoopbackServer server(reply, {.tls = pki_->server(),
                                                .cut_after = reply.find("\r\n\r\n") + 4,
                                                .hold_after_cut = true});
    settings.archive_url = server.url("/Kistwerk/FFMPEG.zip");
    settings.archive_sha256 = platform::to_hex(platform::sha256(archive));
    // Short enough to keep the test quick; it reappears in the message as "0,3 Sekunden".
    settings.stall_timeout = std::chrono::milliseconds(300);

    const SeenBox box = start_that_fails_with_a_box();

    EXPECT_EQ(box.caption, "Fehler");
    EXPECT_EQ(box.message, wxString::FromUTF8("FFmpeg konnte nicht eingerichtet werden.\n\n"
                                              "Grund: Der FFmpeg-Server antwortet nicht mehr (Zeitüberschreitung: "
                                              "0,3 Sekunden ohne Antwort des Servers).\n\n"
                                              "Ohne FFmpeg schlägt jeder Download bei der Umwandlung fehl. "
                                              "Beim nächsten Start versucht Sendefang erneut, FFmpeg einzurichten."));
    // No attempt receives a body byte, so none counts as progress and the limit on fruitless
    // attempts decides how many requests arrive.
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(ffmpeg::FETCH_ATTEMPTS_WITHOUT_PROGRESS));
    EXPECT_FALSE(fs::exists(settings.ready_marker));
}

// A program built without a source for FFmpeg: no progress dialog, and a
// box that says where to put it rather than an error.
TEST_F(Dialog, WithoutADigestTheBoxSaysWhereToPutFfmpeg) {
    // Present only to prove that it is left alone: the address works, so a connection attempt
    // would show up in the count at the end.
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", "PK"), {.tls = pki_->server()});
    settings.archive_url = server.url("/Kistwerk/FFMPEG.zip");
    // An empty digest is what marks the program as having no source, even though the address is
    // set.
    settings.archive_sha256.clear();
    const size_t before = wxTopLevelWindows.GetCount();

    const SeenBox box = start_that_fails_with_a_box();

    EXPECT_EQ(box.caption, "FFmpeg fehlt");
    EXPECT_EQ(box.message, wxString::FromUTF8(ffmpeg::no_source_message(settings.ffmpeg_dir, false)));
    EXPECT_TRUE(box.style & wxICON_WARNING);
    EXPECT_TRUE(box.style & wxOK);
    EXPECT_EQ(box.top_windows, before) << "no progress dialog";
    EXPECT_FALSE(fs::exists(settings.ffmpeg_dir));
    // Counting connections is stricter than counting requests, as it also catches a client that
    // connects and asks for nothing.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(Dialog, FfmpegOnPathShowsNothing) {
    // The mode 0755 matters: a lookup on POSIX accepts only a file that may be executed.
    write_file(tmp.path / "installed" / "ffmpeg", "#!/bin/sh\n", 0755);
    env.path = (tmp.path / "installed").string();
    // Must stay unused, since the ffmpeg on PATH settles the matter before any fetch.
    settings.archive_url = "https://127.0.0.1:9/never";
    const size_t before = wxTopLevelWindows.GetCount();
    TestModalHook hook;  // any box would fail the test
    EXPECT_TRUE(ui::provision_ffmpeg_at_start(settings, env));
    hook.CheckUnmetExpectations();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), before);
    EXPECT_FALSE(fs::exists(settings.ffmpeg_dir));
}

TEST(FailureText, ReadableWhateverTheBytes) {
    EXPECT_EQ(ui::failure_text("HTTP Error 404: Not Found"), "HTTP Error 404: Not Found");
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "f" of "fsumme" would become part of \xBC.
    EXPECT_EQ(ui::failure_text("Pr\xC3\xBC" "fsumme"), wxString::FromUTF8("Prüfsumme"));
    // The byte 0xFF cannot occur in valid UTF-8, and wxString::FromUTF8 yields an empty string for
    // invalid input, so a plain conversion would leave the user without a reason.
    EXPECT_FALSE(ui::failure_text("bad \xFF bytes").empty());
    EXPECT_EQ(ui::failure_text(""), wxString::FromUTF8("FFmpeg lässt sich nicht einrichten."));
    // A null pointer gets the same fallback sentence as an empty text, so callers need not check
    // for it.
    EXPECT_EQ(ui::failure_text(nullptr), wxString::FromUTF8("FFmpeg lässt sich nicht einrichten."));
}

}  // namespace
