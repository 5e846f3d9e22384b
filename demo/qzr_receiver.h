#pragma once
// The QZR engine's receiver in the demo: command 0 is text, shown in "Received text"; command 1
// is a file, offered for saving; every receipt and error is a line at the top of the log. Other
// commands change nothing. What becomes of the commands the dialog sent is shown too. Keeps
// nothing between calls.

#include "qzr/foundation/receiver.h"

class CQzrDemoDlg;

class CQzrReceiver final : public CReceiver {
public:
    // pDlg (not owned) outlives every call. Any thread.
    explicit CQzrReceiver(CQzrDemoDlg* pDlg) : m_pDlg(pDlg) {}

    // pRecord is a CQzrDelivery. Deliverer threads; waits for the UI thread, and for the user
    // while a save dialog is open.
    void OnReceive(CDelivery* pRecord) override;
    void OnError(ErrorDelivery* pError) override;
    // The sender's view of the commands the dialog sent: the outcome of each, beside the log
    // line of every error.
    void OnConfirmed(ConfirmedDelivery* pNotice) override;
    void OnCommandError(CommandErrorDelivery* pError) override;

private:
    CQzrDemoDlg* const m_pDlg;
};
