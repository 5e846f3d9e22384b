#pragma once
// The program's main window: text or a file is sent over QZR, TCP or UDP to an IPv4 address,
// received text is shown, and every send, receipt and error is logged, newest first. It owns the
// three transports, their receivers and the QZR status window; the program lives as long as it.
//
// Threads: the UI thread creates, runs and destroys it and runs every handler. Each transport's
// Send runs on a worker thread of its own, with the reading of the file to send, and its log
// line appears once it has returned; the sends of one transport keep their order. The
// receivers call ShowReceivedText, PrependLog and FileDialogs from deliverer threads; each pane
// change runs on the UI thread while the deliverer waits. From the moment destruction begins
// the panes are out of reach: such calls return at once without touching them.

#include <QDialog>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "demo/gui_thread_bridge.h"
#include "foundation/net_address.h"

namespace Ui {
class CQzrDemoDlg;
}
class CFileDialogs;
class CNetProtocol;
class CQzrProtocol;
class CTcpProtocol;
class CUdpProtocol;
class CQzrReceiver;
class CTcpReceiver;
class CUdpReceiver;
class CQzrStatusDlg;
template <class Outcome>
class CSendWorker;
class CQzrOutcomes;
class CDataBuffer;
struct ConfirmedDelivery;
struct CommandErrorDelivery;
struct QzrTimeouts;

// How the dialog sets up its QZR engine: the program keeps the defaults. Tests shorten the
// timing, and bind the engine to one address so that another one has no engine to answer.
struct QzrEngineSetup {
    const QzrTimeouts* pTimeouts = nullptr;  // null for the engine's defaults
    NetAddress addrLocal = NetAddress::Any();
};

// What a send on a worker thread reports to the window.
struct SendOutcome {
    bool bSent = false;
    uint64_t nTicket = 0;        // QZR: the stored command's ticket, 0 when none was stored
    uint64_t nBytes = 0;         // the command's data bytes, type byte included
    std::string strReadFailure;  // why the file to send could not be read; empty when it was
};

class CQzrDemoDlg : public QDialog {
    Q_OBJECT

public:
    // Builds the window and starts the transports on their fixed ports, all interfaces.
    // pFileDialogs (not owned, outlives the dialog) replaces the toolkit's file dialogs; null
    // uses them. UI thread.
    explicit CQzrDemoDlg(QWidget* pParent = nullptr, CFileDialogs* pFileDialogs = nullptr,
                         const QzrEngineSetup& qzrSetup = QzrEngineSetup());
    // Shuts down: status window, QZR engine, TCP, UDP, then the receivers. UI thread.
    ~CQzrDemoDlg() override;

    // Replaces the "Received text" pane's contents. Any thread; waits for the UI thread.
    void ShowReceivedText(const QString& strText);
    // Puts strLine (UTF-8, ending in a line feed) at the top of the log pane, as one step with
    // respect to every other writer; an empty line changes nothing. Any thread; waits for the UI
    // thread.
    void PrependLog(const std::string& strLine);
    // Where files to send and paths to save to come from; lives as long as the dialog. Any
    // thread.
    CFileDialogs* FileDialogs() const { return m_pFileDialogs; }
    // The QZR engine's notice that a command of ours was confirmed in full, and an error about
    // one of them. Any thread; waits for the UI thread.
    void OnCommandConfirmed(const ConfirmedDelivery& notice);
    void OnCommandFailed(const CommandErrorDelivery& error);
    // What carries the receivers' pane changes to the UI thread. Any thread.
    const CGuiThreadBridge& Bridge() const { return m_bridge; }

    // Every way of closing the window ends here: with received files still waiting in their
    // save dialogs, the user is asked once whether to discard them. UI thread.
    void done(int nResult) override;

protected:
    void timerEvent(QTimerEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;

private:
    void OnInitDialog(const QzrEngineSetup& qzrSetup);
    void UpdateData(bool bSaveAndValidate);
    void OnSendText();
    void OnSendFile();
    void OnQzrStatus();
    void OnTimer();
    void OnProtocolQzr();
    void OnProtocolOther();
    void OnAbout();
    void EnableQzrFeatures(bool bEnable);
    uint8_t GetOptions() const;
    enum Protocol { PROTOCOL_QZR, PROTOCOL_TCP, PROTOCOL_UDP };
    // The chosen protocol's transport, the worker that runs its sends and its name in the log.
    struct Choice {
        CNetProtocol* pTransport;
        CQzrProtocol* pQzr;  // the same transport when it is the QZR engine, else null
        CSendWorker<SendOutcome>* pWorker;
        const char* szName;
        Protocol nProtocol;
    };
    Choice ChooseTransport() const;
    // False, with a beep and the focus on the field to put right, while the address entry
    // holds a part that is not from 0 to 255: nothing is sent then.
    bool CheckAddress();
    // Send on the chosen transport, the QZR engine's with a ticket. The worker's thread.
    static SendOutcome Send(const Choice& choice, CDataBuffer* pBuffer, uint16_t nCommand,
                            NetAddress addr, uint8_t nOptions);
    // The send's line once Send has returned, and what follows it: the QZR command's outcome
    // is awaited, and UDP's lines tell what UDP cannot. UI thread.
    void SendDone(const char* szSuccess, const char* szFailure, const Choice& choice,
                  uint16_t nCommand, NetAddress addr, uint8_t nOptions, const SendOutcome& outcome);
    // The progress bar, from the newest QZR command of several packets. UI thread.
    void UpdateProgress();

    std::unique_ptr<Ui::CQzrDemoDlg> ui;
    CGuiThreadBridge m_bridge;
    std::unique_ptr<CFileDialogs> m_pOwnFileDialogs;
    CFileDialogs* m_pFileDialogs;
    std::unique_ptr<CQzrStatusDlg> m_pStatusDlg;
    QString m_strText;
    int m_nProtocol;
    QIcon m_hIcon;
    std::unique_ptr<CQzrProtocol> m_pQzr;
    std::unique_ptr<CTcpProtocol> m_pTcp;
    std::unique_ptr<CUdpProtocol> m_pUdp;
    std::unique_ptr<CQzrReceiver> m_pQzrReceiver;
    std::unique_ptr<CTcpReceiver> m_pTcpReceiver;
    std::unique_ptr<CUdpReceiver> m_pUdpReceiver;
    // One per transport: a send that waits for its peer holds up only those behind it.
    std::unique_ptr<CSendWorker<SendOutcome>> m_pQzrSends;
    std::unique_ptr<CSendWorker<SendOutcome>> m_pTcpSends;
    std::unique_ptr<CSendWorker<SendOutcome>> m_pUdpSends;
    std::unique_ptr<CQzrOutcomes> m_pQzrOutcomes;
};
