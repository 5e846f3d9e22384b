#pragma once
// What the TCP and UDP receivers share: the first data byte says text (0) or file (any other
// value), and the content is the bytes after it. Text is shown in "Received text", a file is
// offered for saving, and every receipt and error is a line at the top of the log. A delivery
// of no bytes has no type byte: it shows nothing and is logged as a receipt of size 0.

#include "qzr/foundation/receiver.h"

class CQzrDemoDlg;

class CNetReceiver : public CReceiver {
public:
    // pRecord is a CNetDelivery. Deliverer threads; waits for the UI thread, and for the user
    // while a save dialog is open.
    void OnReceive(CDelivery* pRecord) override;
    void OnError(ErrorDelivery* pError) override;

protected:
    // pDlg (not owned) outlives every call; szLabel names the transport in the log.
    CNetReceiver(CQzrDemoDlg* pDlg, const char* szLabel) : m_pDlg(pDlg), m_szLabel(szLabel) {}
    ~CNetReceiver() = default;

private:
    CQzrDemoDlg* const m_pDlg;
    const char* const m_szLabel;
};
