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

// What a send on a worker thread reports to the window.
struct SendOutcome {
    bool bSent = false;
    uint64_t nBytes = 0;         // the command's data bytes, type byte included
    std::string strReadFailure;  // why the file to send could not be read; empty when it was
};

class CQzrDemoDlg : public QDialog {
    Q_OBJECT

public:
    // Builds the window and starts the transports on their fixed ports, all interfaces.
    // pFileDialogs (not owned, outlives the dialog) replaces the toolkit's file dialogs; null
    // uses them. UI thread.
    explicit CQzrDemoDlg(QWidget* pParent = nullptr, CFileDialogs* pFileDialogs = nullptr);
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
    // What carries the receivers' pane changes to the UI thread. Any thread.
    const CGuiThreadBridge& Bridge() const { return m_bridge; }

protected:
    void timerEvent(QTimerEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;

private:
    void OnInitDialog();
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
        CSendWorker<SendOutcome>* pWorker;
        const char* szName;
        Protocol nProtocol;
    };
    Choice ChooseTransport() const;
    // The send's line, with what the protocol cannot tell added for UDP. UI thread.
    void LogSend(const char* szSuccess, const char* szFailure, const Choice& choice,
                 NetAddress addr, const SendOutcome& outcome);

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
};
