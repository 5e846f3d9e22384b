#pragma once
// A small tool window that watches one QZR engine: every refresh period it shows the entries of
// the engine's four storages and its deliverer threads, total and busy, and its one button
// suspends and resumes the engine. Created hidden; the close box, Esc and Enter hide it. The
// refresh timer runs while the window is shown (and from creation until it is first hidden).
// Below them it shows what the engine knows of one destination, the one the main window sends
// to: round trip, time-out, window, bytes in flight and packets resent. Shown again, it keeps
// the place the user gave it. UI thread only.

#include <QDialog>
#include <cstdint>
#include <memory>

#include "foundation/net_address.h"

namespace Ui {
class CQzrStatusDlg;
}
class CQzrProtocol;

class CQzrStatusDlg : public QDialog {
    Q_OBJECT

public:
    // pQzr (not owned) must outlive this window. pParent owns the window as a toolkit parent.
    CQzrStatusDlg(CQzrProtocol* pQzr, uint32_t nPeriod, QWidget* pParent);
    // Stops the refresh timer before the window goes, so no refresh reads a deleted engine.
    ~CQzrStatusDlg() override;

    // Brings the button in line with the engine's m_bSuspended.
    void UpdateSuspendButton();
    // The destination whose figures the window shows from the next refresh on.
    void SetDestination(NetAddress addr);

protected:
    void timerEvent(QTimerEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;
    void hideEvent(QHideEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;

private:
    void OnInitDialog();
    void OnTimer();
    void OnShowWindow(bool bShow);
    void OnSuspend();
    void StartTimer();
    void StopTimer();
    void ShowDestination();

    std::unique_ptr<Ui::CQzrStatusDlg> ui;
    CQzrProtocol* const m_pQzr;
    int m_nTimer;  // the running refresh timer, 0 when none runs
    const uint32_t m_nPeriod;
    NetAddress m_addrDestination;
};
