#pragma once
// The program's file dialogs. The open dialog is modal on the UI thread. A save dialog opens on
// the UI thread on behalf of a deliverer thread, which waits for the user's answer; each request
// has its own window, so several can be open at once, and all of them give up when the bridge
// closes.

#include <QList>
#include <QPointer>

#include "demo/file_dialogs.h"

class QFileDialog;
class QWidget;
class CGuiThreadBridge;

class CQtFileDialogs : public CFileDialogs {
public:
    // pParent owns the dialog windows; pBridge carries the save requests to the UI thread. Both
    // outlive this object. UI thread.
    CQtFileDialogs(QWidget* pParent, CGuiThreadBridge* pBridge);
    // Closes the save dialogs still open. UI thread, after the deliverers have stopped.
    ~CQtFileDialogs() override;
    CQtFileDialogs(const CQtFileDialogs&) = delete;
    CQtFileDialogs& operator=(const CQtFileDialogs&) = delete;

    std::string GetOpenFile() override;
    std::string GetSaveFile(const std::string& strTitle) override;
    size_t PendingSaves() const override;

private:
    QWidget* const m_pParent;
    CGuiThreadBridge* const m_pBridge;
    QList<QPointer<QFileDialog>> m_saveDialogs;  // UI thread only
};
