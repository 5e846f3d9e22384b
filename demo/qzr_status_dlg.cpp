/*
 * Polls the engine on a Qt timer and copies its counters, its suspended state and one peer's
 * figures into the form. Showing and hiding the window start and stop that timer, with m_nTimer
 * telling whether one is running. The button writes the engine's suspended flag directly, and each
 * tick reads it back, so a change made elsewhere appears too. A new destination is only stored and
 * waits for the next tick.
 */
#include "demo/qzr_status_dlg.h"

#include <QKeyEvent>

#include "demo/dialog_units.h"
#include "demo/string_table.h"
#include "qzr/qzr_protocol.h"
#include "ui_qzr_status_dlg.h"

CQzrStatusDlg::CQzrStatusDlg(CQzrProtocol* pQzr, uint32_t nPeriod, QWidget* pParent)
    : QDialog(pParent),
      ui(std::make_unique<Ui::CQzrStatusDlg>()),
      m_pQzr(pQzr),
      m_nTimer(0),
      m_nPeriod(nPeriod) {
    ui->setupUi(this);
    CDialogUnits::Apply(this);
    // A topmost tool window: small caption, no task-bar entry.
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    // Showing the window leaves the keyboard focus where it was.
    setAttribute(Qt::WA_ShowWithoutActivating);
    connect(ui->suspend, &QPushButton::clicked, this, &CQzrStatusDlg::OnSuspend);
    OnInitDialog();
}

CQzrStatusDlg::~CQzrStatusDlg() {
    StopTimer();
}

void CQzrStatusDlg::OnInitDialog() {
    StartTimer();
    UpdateSuspendButton();
}

void CQzrStatusDlg::StartTimer() {
    m_nTimer = startTimer(static_cast<int>(m_nPeriod));
}

void CQzrStatusDlg::StopTimer() {
    if (m_nTimer != 0)
        killTimer(m_nTimer);
    // Zero lets OnShowWindow start a new timer and makes a second stop harmless.
    m_nTimer = 0;
}

void CQzrStatusDlg::UpdateSuspendButton() {
    const bool bSuspended = m_pQzr->m_bSuspended;
    // setChecked does not emit clicked, so this cannot lead back into OnSuspend.
    ui->suspend->setChecked(bSuspended);
    ui->suspend->setText(LoadResourceString(bSuspended ? IDS_RESUME : IDS_SUSPEND));
}

void CQzrStatusDlg::timerEvent(QTimerEvent*) {
    OnTimer();
}

void CQzrStatusDlg::OnTimer() {
    ui->sessions->setText(QString::number(m_pQzr->SessionCount()));
    ui->sentCommands->setText(QString::number(m_pQzr->SentCommandCount()));
    ui->largeCommands->setText(QString::number(m_pQzr->LargeCommandCount()));
    ui->deliveries->setText(QString::number(m_pQzr->DeliveryCount()));
    ui->deliverers->setText(QString::number(m_pQzr->DelivererCount()));
    ui->busyDeliverers->setText(QString::number(m_pQzr->BusyDelivererCount()));
    UpdateSuspendButton();
    ShowDestination();
}

void CQzrStatusDlg::SetDestination(NetAddress addr) {
    m_addrDestination = addr;
}

void CQzrStatusDlg::ShowDestination() {
    ui->groupPeer->setTitle(
        QStringLiteral("To %1").arg(QString::fromStdString(AddressText(m_addrDestination))));
    QLineEdit* const fields[] = {ui->peerRoundTrip, ui->peerTimeout, ui->peerWindow,
                                 ui->peerInFlight, ui->peerRetransmissions};
    QzrPeerFigures figures;
    // All five fields are overwritten on failure, so figures of an earlier destination do not
    // linger under the new title.
    if (!m_pQzr->GetPeerFigures(m_addrDestination, &figures)) {
        // Nothing was sent there yet.
        for (QLineEdit* pField : fields)
            pField->setText(QStringLiteral("-"));
        return;
    }
    // Zero microseconds is shown as no measurement; 1234 becomes "1.234 ms".
    ui->peerRoundTrip->setText(
        figures.nRttMicros == 0 ? QStringLiteral("-")
                                : QStringLiteral("%1 ms").arg(
                                      static_cast<double>(figures.nRttMicros) / 1000.0, 0, 'f', 3));
    ui->peerTimeout->setText(QStringLiteral("%1 ms").arg(figures.nTimeout));
    ui->peerWindow->setText(QStringLiteral("%1 B").arg(figures.nWindow));
    ui->peerInFlight->setText(QStringLiteral("%1 B").arg(figures.nInFlight));
    ui->peerRetransmissions->setText(QString::number(figures.nRetransmissions));
}

void CQzrStatusDlg::showEvent(QShowEvent* pEvent) {
    QDialog::showEvent(pEvent);
    OnShowWindow(true);
}

void CQzrStatusDlg::hideEvent(QHideEvent* pEvent) {
    QDialog::hideEvent(pEvent);
    // A window placed by the user counts as placed by us, so that showing it again does not
    // centre it on the main window once more.
    move(pos());
    OnShowWindow(false);
}

void CQzrStatusDlg::OnShowWindow(bool bShow) {
    if (bShow) {
        // The constructor has already started a timer before the first show. A second one would
        // overwrite its id, and the first could then no longer be killed.
        if (m_nTimer == 0)
            StartTimer();
    } else {
        StopTimer();
    }
}

void CQzrStatusDlg::OnSuspend() {
    // A checkable button has already flipped when clicked arrives, so isChecked is the state the
    // user asked for.
    m_pQzr->m_bSuspended = ui->suspend->isChecked();
    UpdateSuspendButton();
}

void CQzrStatusDlg::keyPressEvent(QKeyEvent* pEvent) {
    // Enter hides the window, as Esc and the close box do.
    if (pEvent->key() == Qt::Key_Return || pEvent->key() == Qt::Key_Enter) {
        // Returning here keeps Enter from QDialog's own handling, which could press a default
        // button such as the suspend button.
        accept();
        return;
    }
    QDialog::keyPressEvent(pEvent);
}
