#pragma once

// Answers the program's dialogs so that no run waits for a user, and keeps
// what each of them said. A dialog a test expects (AddExpectation) gets the
// answer its expectation gives; any other is reported and gets `unexpected`.

#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ModalHook : public wxTestingModalHook {
public:
    struct Box {
        wxString message, caption;
    };
    using Report = std::function<void(const std::string&)>;

    // No report: an unexpected dialog is only answered (the benchmarks count `seen`).
    explicit ModalHook(Report report = {}, int unexpected = wxID_CANCEL)
        : report_(std::move(report)), unexpected_(unexpected) {}

    std::vector<Box> seen;

protected:
    int Enter(wxDialog* dlg) override {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dlg))
            seen.push_back({box->GetMessage(), box->GetTitle()});
        else
            seen.push_back({"(" + dlg->GetTitle() + ")", "not a message box"});
        const int rc = wxTestingModalHook::Enter(dlg);
        return rc == wxID_NONE ? unexpected_ : rc;
    }
    void ReportFailure(const wxString& msg) override {
        if (report_) report_(msg.utf8_string());
    }

private:
    Report report_;
    int unexpected_;
};

}  // namespace test_support
