/*
 * Wires the window to three transports. A send handler reads the controls on the UI thread and
 * posts a closure to the chosen transport's worker; the worker builds the buffer and calls Send,
 * and the SendOutcome returns to the UI thread for SendDone to log. In the other direction
 * receivers call in from their own threads, and m_bridge carries each change over to the UI
 * thread. That confines the panes and m_pQzrOutcomes to one thread, so they need no lock here.
 * Teardown depends on order: the bridge closes first, then workers, transports and receivers go.
 */
#include "demo/qzr_demo_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <new>
#include <stdexcept>

#include "demo/about_dlg.h"
#include "demo/app_icon.h"
#include "demo/dialog_units.h"
#include "demo/log_text.h"
#include "demo/qt_file_dialogs.h"
#include "demo/qzr_outcomes.h"
#include "demo/qzr_receiver.h"
#include "demo/qzr_status_dlg.h"
#include "demo/send_worker.h"
#include "demo/string_table.h"
#include "demo/tcp_receiver.h"
#include "demo/udp_receiver.h"
#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/time_stamp.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/qzr_header.h"
#include "qzr/qzr_protocol.h"
#include "qzr/transports/tcp_protocol.h"
#include "qzr/transports/udp_protocol.h"
#include "ui_qzr_demo_dlg.h"

namespace {
constexpr uint16_t QZR_PORT = 1515;
constexpr uint16_t TCP_PORT = 5150;
constexpr uint16_t UDP_PORT = 5151;
constexpr uint16_t QZR_SERVERS = 1;
constexpr uint16_t QZR_MAX_PACKET_DATA = 65400;
constexpr uint16_t QZR_MAX_DELIVERERS = 50;
constexpr uint16_t NET_MAX_DELIVERERS = 1000;
constexpr uint32_t STATUS_PERIOD = 200;
constexpr int FOLLOW_STATUS_PERIOD = 100;
constexpr uint32_t SLICE_SIZE = 65400;
constexpr uint32_t QZR_GAP = QZR_HEADER_SIZE;
// The most data one IPv4 UDP datagram carries.
constexpr unsigned UDP_DATAGRAM_LIMIT = 65507;

// A QZR command carries its kind as a command number. TCP and UDP data starts with a TYPE_ byte
// instead, and CNetReceiver reads 0 there as text, so TYPE_TEXT must stay equal to its constant.
constexpr uint16_t COMMAND_TEXT = 0;
constexpr uint16_t COMMAND_FILE = 1;
constexpr uint8_t TYPE_TEXT = 0;
constexpr uint8_t TYPE_FILE = 1;

const char INITIAL_TEXT[] = "Some text to be sent.";

void SetDefaultFormat(QPlainTextEdit* pPane, const QColor& color) {
    QFont font = pPane->font();
    font.setFamily(QStringLiteral("Courier New"));
    pPane->setFont(font);
    QPalette palette = pPane->palette();
    palette.setColor(QPalette::Text, color);
    pPane->setPalette(palette);
}
}  // namespace

CQzrDemoDlg::CQzrDemoDlg(QWidget* pParent, CFileDialogs* pFileDialogs,
                         const QzrEngineSetup& qzrSetup)
    : QDialog(pParent),
      ui(std::make_unique<Ui::CQzrDemoDlg>()),
      m_pFileDialogs(pFileDialogs),
      m_strText(QString::fromLatin1(INITIAL_TEXT)),
      m_nProtocol(0),
      m_hIcon(AppIcon()) {
    ui->setupUi(this);
    CDialogUnits::Apply(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    if (m_pFileDialogs == nullptr) {
        // Declared after m_bridge, so it is destroyed before the bridge it uses, and only after
        // the destructor's body has stopped the deliverers.
        m_pOwnFileDialogs = std::make_unique<CQtFileDialogs>(this, &m_bridge);
        m_pFileDialogs = m_pOwnFileDialogs.get();
    }
    // The receivers must exist before OnInitDialog, which gives their pointers to the transports.
    m_pQzrReceiver = std::make_unique<CQzrReceiver>(this);
    m_pTcpReceiver = std::make_unique<CTcpReceiver>(this);
    m_pUdpReceiver = std::make_unique<CUdpReceiver>(this);

    connect(ui->sendText, &QPushButton::clicked, this, &CQzrDemoDlg::OnSendText);
    connect(ui->sendFile, &QPushButton::clicked, this, &CQzrDemoDlg::OnSendFile);
    connect(ui->qzrStatus, &QPushButton::clicked, this, &CQzrDemoDlg::OnQzrStatus);
    connect(ui->protocolQzr, &QRadioButton::clicked, this, &CQzrDemoDlg::OnProtocolQzr);
    connect(ui->protocolTcp, &QRadioButton::clicked, this, &CQzrDemoDlg::OnProtocolOther);
    connect(ui->protocolUdp, &QRadioButton::clicked, this, &CQzrDemoDlg::OnProtocolOther);
    auto* pAboutKey = new QShortcut(QKeySequence::HelpContents, this);
    connect(pAboutKey, &QShortcut::activated, this, &CQzrDemoDlg::OnAbout);

    OnInitDialog(qzrSetup);
}

void CQzrDemoDlg::OnInitDialog(const QzrEngineSetup& qzrSetup) {
    UpdateData(false);
    setWindowIcon(m_hIcon);
    ui->sendTo->SetAddress(NetAddress(127, 0, 0, 1));
    SetDefaultFormat(ui->textToSend, QColor(128, 0, 0));
    SetDefaultFormat(ui->receivedText, QColor(0, 0, 128));
    SetDefaultFormat(ui->log, QColor(0, 128, 0));

    // Comes before the first transport is built: on Windows, socket calls fail until the socket
    // library has been started.
    platform::StartSockets();
    m_pQzr = std::make_unique<CQzrProtocol>(m_pQzrReceiver.get(), QZR_PORT, QZR_SERVERS,
                                            qzrSetup.pTimeouts, nullptr, QZR_MAX_PACKET_DATA,
                                            QZR_MAX_DELIVERERS, qzrSetup.addrLocal);
    m_pQzr->m_bSuspended = false;
    m_pStatusDlg = std::make_unique<CQzrStatusDlg>(m_pQzr.get(), STATUS_PERIOD, this);
    m_pTcp = std::make_unique<CTcpProtocol>(m_pTcpReceiver.get(), TCP_PORT, NET_MAX_DELIVERERS);
    m_pTcp->m_bSuspended = false;
    m_pUdp = std::make_unique<CUdpProtocol>(m_pUdpReceiver.get(), UDP_PORT, NET_MAX_DELIVERERS);
    m_pUdp->m_bSuspended = false;
    m_pQzrSends = std::make_unique<CSendWorker<SendOutcome>>(this);
    m_pTcpSends = std::make_unique<CSendWorker<SendOutcome>>(this);
    m_pUdpSends = std::make_unique<CSendWorker<SendOutcome>>(this);
    // This can come after the engine is running: OnCommandConfirmed and OnCommandFailed use
    // m_pQzrOutcomes on the UI thread, which is busy here until the pointer is set.
    m_pQzrOutcomes = std::make_unique<CQzrOutcomes>(
        m_pQzr.get(), [this](const std::string& strLine) { PrependLog(strLine); });
    startTimer(FOLLOW_STATUS_PERIOD);
}

// Workers go before the transports their closures point to, and transports before their receivers.
// The bridge has to close first, since a deliverer waiting for the UI thread while this thread
// waits for the deliverer would never end.
CQzrDemoDlg::~CQzrDemoDlg() {
    // The window is going: from here on no receiver reaches a pane or waits for this thread.
    m_bridge.Close();
    // Save dialogs still open go out of sight now; they are deleted once no deliverer can be
    // inside the file dialogs any more.
    for (QWidget* pChild : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (pChild->isWindow())
            pChild->hide();
    }
    // Sends under way end promptly and nothing more is sent or logged: a TCP connect or write
    // is cut short, and the others take no longer than a file read and a few datagrams.
    for (CSendWorker<SendOutcome>* pSends :
         {m_pQzrSends.get(), m_pTcpSends.get(), m_pUdpSends.get()})
        pSends->Close();
    m_pTcp->StopSending();
    m_pQzrSends.reset();
    m_pTcpSends.reset();
    m_pUdpSends.reset();
    m_pStatusDlg.reset();
    m_pQzr.reset();
    m_pTcp.reset();
    m_pUdp.reset();
    m_pQzrReceiver.reset();
    m_pTcpReceiver.reset();
    m_pUdpReceiver.reset();
}

// accept(), reject() and the close box all lead here. Returning without QDialog::done keeps the
// window open and the save dialogs waiting; No is the default button, so a stray Enter discards
// nothing.
void CQzrDemoDlg::done(int nResult) {
    const size_t nPending = m_pFileDialogs->PendingSaves();
    if (nPending > 0) {
        const QString strQuestion =
            nPending == 1
                ? QStringLiteral("A received file is not saved yet. Close and discard it?")
                : QStringLiteral(
                      "%1 received files are not saved yet. Close and "
                      "discard them?")
                      .arg(nPending);
        if (QMessageBox::question(this, windowTitle(), strQuestion,
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    QDialog::done(nResult);
}

// With true the controls are read into m_strText and m_nProtocol, with false the members are
// written to the controls. If no button is checked, the protocol becomes 0, which is QZR.
void CQzrDemoDlg::UpdateData(bool bSaveAndValidate) {
    // The order matches the Protocol enum and the cases in ChooseTransport: with protocolUdp
    // checked the loop leaves m_nProtocol at 2, which selects m_pUdp.
    QRadioButton* const protocols[] = {ui->protocolQzr, ui->protocolTcp, ui->protocolUdp};
    if (bSaveAndValidate) {
        m_strText = ui->textToSend->toPlainText();
        m_nProtocol = 0;
        for (int i = 0; i < 3; ++i) {
            if (protocols[i]->isChecked())
                m_nProtocol = i;
        }
    } else {
        ui->textToSend->setPlainText(m_strText);
        if (m_nProtocol >= 0 && m_nProtocol < 3)
            protocols[m_nProtocol]->setChecked(true);
    }
}

void CQzrDemoDlg::ShowReceivedText(const QString& strText) {
    m_bridge.Run([this, &strText] { ui->receivedText->setPlainText(strText); });
}

void CQzrDemoDlg::PrependLog(const std::string& strLine) {
    if (strLine.empty())
        return;
    const QString strNew =
        QString::fromUtf8(strLine.data(), static_cast<qsizetype>(strLine.size()));
    // Reading and setting in one call on the UI thread keeps every line of every writer.
    m_bridge.Run([this, &strNew] { ui->log->setPlainText(strNew + ui->log->toPlainText()); });
}

// The default case covers 0. The result is copied into the closures of a send, so selecting
// another protocol later does not redirect a send already posted.
CQzrDemoDlg::Choice CQzrDemoDlg::ChooseTransport() const {
    switch (m_nProtocol) {
        case 1:
            return {m_pTcp.get(), nullptr, m_pTcpSends.get(), "TCP", PROTOCOL_TCP};
        case 2:
            return {m_pUdp.get(), nullptr, m_pUdpSends.get(), "UDP", PROTOCOL_UDP};
        default:
            return {m_pQzr.get(), m_pQzr.get(), m_pQzrSends.get(), "QZR", PROTOCOL_QZR};
    }
}

// Static, so it has no window to reach from the worker's thread. Only the QZR branch fills in
// nTicket; for TCP and UDP it stays 0, and SendDone then has no outcome to await.
SendOutcome CQzrDemoDlg::Send(const Choice& choice, CDataBuffer* pBuffer, uint16_t nCommand,
                              NetAddress addr, uint8_t nOptions) {
    SendOutcome outcome;
    // The buffer is neither used nor deleted here once Send has it, so its size is noted first.
    outcome.nBytes = pBuffer->m_nDataSize;
    if (choice.pQzr != nullptr)
        outcome.bSent = choice.pQzr->Send(pBuffer, nCommand, addr, nOptions, true, outcome.nTicket);
    else
        outcome.bSent = choice.pTransport->Send(pBuffer, nCommand, addr, nOptions, true);
    return outcome;
}

void CQzrDemoDlg::SendDone(const char* szSuccess, const char* szFailure, const Choice& choice,
                           uint16_t nCommand, NetAddress addr, uint8_t nOptions,
                           const SendOutcome& outcome) {
    const std::string strAddress = AddressText(addr);
    char szTime[24];
    MakeTimeStamp(szTime);
    // Logged before Sent is called, which may add the confirmation's line at once: as the log is
    // newest first, "Delivered" then stands above its send.
    PrependLog(FormatLine(outcome.bSent ? szSuccess : szFailure, szTime, choice.szName,
                          strAddress.c_str()));
    if (outcome.nTicket != 0) {
        // Stored, even when its first transmission failed: the engine tells what becomes of it.
        m_pQzrOutcomes->Sent(outcome.nTicket, nCommand, addr, nOptions);
        UpdateProgress();
    }
    // UDP gets a second line in two cases: sent, or failed with too many bytes. ASCII text of
    // 65505 characters makes 65507 bytes with its type byte and terminator and still fits; one
    // character more makes 65508 and is reported as too big when Send fails.
    if (choice.nProtocol != PROTOCOL_UDP)
        return;
    // A datagram that left may still be lost, and only its size can make one refused.
    if (outcome.bSent)
        PrependLog(FormatLine("%s UDP> No confirmation: UDP cannot tell whether %s received it\n",
                              szTime, strAddress.c_str()));
    else if (outcome.nBytes > UDP_DATAGRAM_LIMIT)
        PrependLog(FormatLine(
            "%s UDP> %llu bytes do not fit in one datagram, which carries at "
            "most %u\n",
            szTime, static_cast<unsigned long long>(outcome.nBytes), UDP_DATAGRAM_LIMIT));
}

void CQzrDemoDlg::OnCommandConfirmed(const ConfirmedDelivery& notice) {
    m_bridge.Run([this, &notice] {
        m_pQzrOutcomes->Confirmed(notice);
        UpdateProgress();
    });
}

void CQzrDemoDlg::OnCommandFailed(const CommandErrorDelivery& error) {
    m_bridge.Run([this, &error] {
        m_pQzrOutcomes->Failed(error);
        UpdateProgress();
    });
}

void CQzrDemoDlg::UpdateProgress() {
    CQzrOutcomes::Progress progress;
    if (!m_pQzrOutcomes->GetProgress(&progress))
        return;
    QString strFormat = progress.strWhat + QStringLiteral(": %p%");
    if (progress.bGivenUp)
        strFormat += QStringLiteral(", given up");
    ui->progress->setFormat(strFormat);
    // The range is set first because QProgressBar ignores a value outside it. With 40 packets, 10
    // of them confirmed, %p shows 25.
    ui->progress->setRange(0, static_cast<int>(progress.nPackets));
    ui->progress->setValue(static_cast<int>(progress.nConfirmed));
    ui->progress->show();
}

bool CQzrDemoDlg::CheckAddress() {
    if (ui->sendTo->IsValid())
        return true;
    QApplication::beep();
    ui->sendTo->FocusInvalidField();
    return false;
}

// Everything the send needs is read here and captured by value, because the worker may run the
// closure after the user has changed the controls. The first closure runs on the worker's thread,
// the second on the UI thread once the first has returned its outcome.
void CQzrDemoDlg::OnSendText() {
    if (!CheckAddress())
        return;
    const NetAddress addr = ui->sendTo->GetAddress();
    UpdateData(true);
    const Choice choice = ChooseTransport();
    const uint8_t nOptions = choice.nProtocol == PROTOCOL_QZR ? GetOptions() : 0;
    choice.pWorker->Post(
        [choice, addr, nOptions, text = m_strText.toUtf8()] {
            const auto nLength = static_cast<uint32_t>(text.size());
            CDataBuffer* pBuffer;
            if (choice.nProtocol == PROTOCOL_QZR) {
                // nLength + 1 takes in the terminating zero that QByteArray keeps after its data.
                // "Hi" becomes 3 bytes for QZR: H, i and 0. TCP and UDP put the type byte in
                // front, giving 4.
                pBuffer = new CDataBuffer(nLength + 1, true, QZR_GAP, SLICE_SIZE);
                pBuffer->Write(text.constData(), nLength + 1, true, -1);
            } else {
                pBuffer = new CDataBuffer(nLength + 2, true, 0, SLICE_SIZE);
                pBuffer->PutByte(TYPE_TEXT, true, -1);
                pBuffer->Write(text.constData(), nLength + 1, true, -1);
            }
            return Send(choice, pBuffer, COMMAND_TEXT, addr, nOptions);
        },
        [this, choice, addr, nOptions](const SendOutcome& outcome) {
            SendDone("%s %s> Send text to %s\n", "%s %s> Unable to send text to %s\n", choice,
                     COMMAND_TEXT, addr, nOptions, outcome);
        });
}

// Address, text and protocol are read before the file dialog opens, the options after it. Reading
// the file is left to the worker, so a large one does not freeze the window.
void CQzrDemoDlg::OnSendFile() {
    if (!CheckAddress())
        return;
    const NetAddress addr = ui->sendTo->GetAddress();
    UpdateData(true);
    const Choice choice = ChooseTransport();
    const std::string strPath = m_pFileDialogs->GetOpenFile();
    if (strPath.empty())
        return;
    const uint8_t nOptions = choice.nProtocol == PROTOCOL_QZR ? GetOptions() : 0;
    choice.pWorker->Post(
        [choice, addr, nOptions, strPath] {
            const bool bQzr = choice.nProtocol == PROTOCOL_QZR;
            SendOutcome outcome;
            CDataBuffer* pBuffer = nullptr;
            // A constructor that throws leaves pBuffer null; the reason travels in the outcome to
            // the UI thread, which logs it in place of a send line.
            try {
                // For TCP and UDP the 1 asks for a byte ahead of the file's contents, which
                // PutByte below fills with TYPE_FILE; QZR's command number makes it unnecessary.
                pBuffer =
                    new CDataBuffer(strPath, bQzr ? 0 : 1, true, bQzr ? QZR_GAP : 0, SLICE_SIZE);
            } catch (const CFileError& error) {
                outcome.strReadFailure = error.m_strReason;
            } catch (const std::bad_alloc&) {
                outcome.strReadFailure = "not enough memory";
            } catch (const std::length_error&) {
                outcome.strReadFailure = "too large";
            }
            if (pBuffer == nullptr)
                return outcome;
            if (!bQzr)
                pBuffer->PutByte(TYPE_FILE, true, -1);
            return Send(choice, pBuffer, COMMAND_FILE, addr, nOptions);
        },
        [this, choice, addr, nOptions, strPath](const SendOutcome& outcome) {
            if (!outcome.strReadFailure.empty()) {
                char szTime[24];
                MakeTimeStamp(szTime);
                PrependLog(FormatLine("%s %s> Unable to read file %s: %s\n", szTime, choice.szName,
                                      strPath.c_str(), outcome.strReadFailure.c_str()));
                return;
            }
            SendDone("%s %s> Send file to %s\n", "%s %s> Unable to send file to %s\n", choice,
                     COMMAND_FILE, addr, nOptions, outcome);
        });
}

// Combines the ticked boxes as flag bits, 0 when none is ticked. EnableQzrFeatures disables the
// boxes without clearing them, so the send handlers call this for QZR and pass 0 for the other
// transports.
uint8_t CQzrDemoDlg::GetOptions() const {
    uint8_t nOptions = 0;
    if (ui->optDelAfterError->isChecked())
        nOptions |= DelAfterError;
    if (ui->optNoResend->isChecked())
        nOptions |= NoResend;
    if (ui->optUniqueCmd->isChecked())
        nOptions |= UniqueCmd;
    if (ui->optBroadcast->isChecked())
        nOptions |= Broadcast;
    return nOptions;
}

void CQzrDemoDlg::EnableQzrFeatures(bool bEnable) {
    ui->qzrStatus->setEnabled(bEnable);
    ui->optDelAfterError->setEnabled(bEnable);
    ui->optNoResend->setEnabled(bEnable);
    ui->optUniqueCmd->setEnabled(bEnable);
    ui->optBroadcast->setEnabled(bEnable);
}

void CQzrDemoDlg::OnProtocolQzr() {
    EnableQzrFeatures(true);
}

void CQzrDemoDlg::OnProtocolOther() {
    EnableQzrFeatures(false);
}

void CQzrDemoDlg::OnQzrStatus() {
    if (m_pStatusDlg->isVisible())
        m_pStatusDlg->hide();
    else
        m_pStatusDlg->show();
}

void CQzrDemoDlg::timerEvent(QTimerEvent*) {
    OnTimer();
}

void CQzrDemoDlg::OnTimer() {
    // The button follows the window's real visibility, whichever way the window was shown or
    // hidden.
    ui->qzrStatus->setChecked(m_pStatusDlg->isVisible());
    if (ui->sendTo->IsValid())
        m_pStatusDlg->SetDestination(ui->sendTo->GetAddress());
    // The engine's confirmations cover whole commands, so packets confirmed in between reach the
    // bar through this poll.
    UpdateProgress();
}

void CQzrDemoDlg::OnAbout() {
    CAboutDlg dlgAbout(this);
    dlgAbout.exec();
}

void CQzrDemoDlg::contextMenuEvent(QContextMenuEvent* pEvent) {
    const QString strAbout = LoadResourceString(IDS_ABOUTBOX);
    if (strAbout.isEmpty())
        return;
    QMenu menu(this);
    menu.addAction(strAbout, this, &CQzrDemoDlg::OnAbout);
    menu.exec(pEvent->globalPos());
}

void CQzrDemoDlg::keyPressEvent(QKeyEvent* pEvent) {
    // Enter ends the dialog, as Esc and the close box do, except in a pane, which keeps its
    // line breaks even when read-only. A focused push button has taken Enter as its click.
    if (pEvent->key() == Qt::Key_Return || pEvent->key() == Qt::Key_Enter) {
        // A null focusWidget() also counts as no pane. The return below applies to a pane too,
        // which keeps Enter from QDialog's default button handling.
        if (qobject_cast<QPlainTextEdit*>(focusWidget()) == nullptr)
            accept();
        return;
    }
    QDialog::keyPressEvent(pEvent);
}
