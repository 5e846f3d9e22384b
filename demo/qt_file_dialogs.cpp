/*
 * Asks the user for paths and returns them as native byte strings, empty when there is none.
 * GetOpenFile runs its modal dialog directly, while GetSaveFile has the bridge open a window on
 * the UI thread and blocks its own thread until the answer. m_saveDialogs holds guarded pointers
 * to those windows, which PendingSaves counts and the destructor deletes.
 */
#include "demo/qt_file_dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <memory>

#include "demo/gui_thread_bridge.h"

namespace {
const char FILE_FILTER[] = "All files (*)";

std::string NativePath(const QString& strPath) {
    return QFile::encodeName(strPath).toStdString();
}
}  // namespace

CQtFileDialogs::CQtFileDialogs(QWidget* pParent, CGuiThreadBridge* pBridge)
    : m_pParent(pParent), m_pBridge(pBridge) {}

CQtFileDialogs::~CQtFileDialogs() {
    for (const QPointer<QFileDialog>& pDialog : m_saveDialogs)
        delete pDialog.data();
}

std::string CQtFileDialogs::GetOpenFile() {
    return NativePath(QFileDialog::getOpenFileName(m_pParent, QString(), QString(), FILE_FILTER));
}

std::string CQtFileDialogs::GetSaveFile(const std::string& strTitle) {
    // Written on the UI thread when the user answers; shared because the answer may come after
    // this thread has stopped waiting.
    auto pPath = std::make_shared<QString>();
    const bool bAnswered =
        m_pBridge->RunUntilDone([this, pPath, strTitle](CGuiThreadBridge::Completion done) {
            auto* pDialog = new QFileDialog(m_pParent, QString::fromStdString(strTitle), QString(),
                                            FILE_FILTER);
            pDialog->setAttribute(Qt::WA_DeleteOnClose);
            pDialog->setAcceptMode(QFileDialog::AcceptSave);
            pDialog->setFileMode(QFileDialog::AnyFile);
            pDialog->setOption(QFileDialog::DontConfirmOverwrite);
            // Closed dialogs delete themselves and leave nulls; dropping them keeps the list from
            // growing.
            m_saveDialogs.removeAll(nullptr);
            m_saveDialogs.append(pDialog);
            QObject::connect(
                pDialog, &QFileDialog::finished, pDialog,
                [pDialog, pPath, done = std::move(done)](int nResult) {
                    // The path is stored before done() ends the wait. On Cancel it stays empty,
                    // which the caller sees just like no answer.
                    if (nResult == QDialog::Accepted && !pDialog->selectedFiles().isEmpty())
                        *pPath = pDialog->selectedFiles().constFirst();
                    done();
                });
            // show() returns at once, unlike exec(), so the UI thread can open further dialogs
            // meanwhile.
            pDialog->show();
            pDialog->raise();
            pDialog->activateWindow();
        });
    return bAnswered ? NativePath(*pPath) : std::string();
}

size_t CQtFileDialogs::PendingSaves() const {
    size_t nOpen = 0;
    for (const QPointer<QFileDialog>& pDialog : m_saveDialogs) {
        // An answered dialog may be hidden but not deleted yet, so both are tested.
        if (pDialog != nullptr && pDialog->isVisible())
            ++nOpen;
    }
    return nOpen;
}
