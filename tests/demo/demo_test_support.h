#pragma once
// What the demo tests share: file dialogs that answer with given paths, access to the main
// dialog's controls by name, and the log pane's lines.

#include <fcntl.h>
#include <sys/file.h>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "demo/file_dialogs.h"
#include "foundation/net_address.h"
#include "platform/socket_ops.h"

// Waits until no other test program holds the demo's fixed ports, then holds them until this
// program ends. CTest's resource lock serialises the tests of one run; this also keeps apart
// runs from different build folders on one machine.
inline void LockDemoPorts() {
    const int nFile = open("/tmp/qzr-demo-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (nFile >= 0)
        flock(nFile, LOCK_EX);
}

// Connections to the demo's TCP port at 127.0.0.1 that send nothing, opened until the port
// takes no more: the transport serves a bounded number at once and the listen queue behind them
// fills, after which the system drops connection requests, as a host that never answers does.
class CTcpPortFiller {
public:
    CTcpPortFiller() {
        // The transport takes connections out of the queue as fast as it can, so a request may
        // go unanswered for a moment before the queue is full for good; only several in a row
        // tell.
        int nUnanswered = 0;
        for (int i = 0; i < 1000 && nUnanswered < 3; ++i) {
            const platform::Socket sock = platform::CreateStreamSocket();
            if (platform::Connect(sock, NetAddress(127, 0, 0, 1).ToSocketAddress(5150), 300)) {
                m_sockets.push_back(sock);
                nUnanswered = 0;
                continue;
            }
            const bool bTimedOut = platform::LastError() == ETIMEDOUT;
            platform::CloseSocket(sock);
            if (!bTimedOut)
                break;
            ++nUnanswered;
        }
        m_bFull = nUnanswered == 3;
    }
    ~CTcpPortFiller() { Release(); }
    CTcpPortFiller(const CTcpPortFiller&) = delete;
    CTcpPortFiller& operator=(const CTcpPortFiller&) = delete;

    bool IsFull() const { return m_bFull; }
    // Closes the connections, so that the port answers again.
    void Release() {
        for (platform::Socket sock : m_sockets)
            platform::CloseSocket(sock);
        m_sockets.clear();
    }

private:
    std::vector<platform::Socket> m_sockets;
    bool m_bFull = false;
};

// Answers every request at once with the path set last; an empty path is a cancelled dialog. Its
// save dialogs are never pending.
class CPathDialogs : public CFileDialogs {
public:
    void SetOpenPath(const std::string& strPath) {
        std::lock_guard lock(m_mutex);
        m_strOpen = strPath;
    }
    void SetSavePath(const std::string& strPath) {
        std::lock_guard lock(m_mutex);
        m_strSave = strPath;
    }
    std::string GetOpenFile() override {
        std::lock_guard lock(m_mutex);
        return m_strOpen;
    }
    std::string GetSaveFile(const std::string& strTitle) override {
        std::lock_guard lock(m_mutex);
        m_saveTitles.push_back(strTitle);
        return m_strSave;
    }
    size_t PendingSaves() const override { return 0; }
    // The titles the save requests came with, oldest first.
    std::vector<std::string> SaveTitles() {
        std::lock_guard lock(m_mutex);
        return m_saveTitles;
    }

private:
    std::mutex m_mutex;
    std::string m_strOpen;
    std::string m_strSave;
    std::vector<std::string> m_saveTitles;
};

// The control of that object name in the main dialog (null when there is none).
template <class T>
T* Control(QWidget* pDlg, const char* szName) {
    return pDlg->findChild<T*>(QString::fromLatin1(szName));
}

// The log pane's lines, newest first, without their line feeds.
inline QStringList LogLines(QWidget* pDlg) {
    QString strLog = Control<QPlainTextEdit>(pDlg, "log")->toPlainText();
    QStringList lines = strLog.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

// A whole log line: a time stamp, a blank, then strRest exactly.
inline bool IsLogLine(const QString& strLine, const QString& strRest) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d $"));
    return strLine.size() == 22 + strRest.size() && stamp.match(strLine.left(22)).hasMatch() &&
           strLine.mid(22) == strRest;
}

// The index of the newest log line made of a time stamp and strRest, -1 when there is none.
inline int FindLogLine(const QStringList& lines, const QString& strRest) {
    for (int i = 0; i < lines.size(); ++i) {
        if (IsLogLine(lines[i], strRest))
            return static_cast<int>(i);
    }
    return -1;
}
