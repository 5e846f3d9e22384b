// Closing the program while receivers wait for the user-interface thread: for a pane update
// that the UI thread never gets to, and for save dialogs that stay open. Closing must return
// whatever is being delivered; the real file dialogs are used here.

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "demo/qzr_demo_dlg.h"
#include "demo/qzr_status_dlg.h"
#include "demo_test_support.h"

namespace {
constexpr int DEADLINE = 20000;

// Destroys the dialog; a destruction that hangs, or takes longer than nSeconds, ends the test
// program with a message instead of waiting for the test runner's time-out.
void DestroyWithinDeadline(CQzrDemoDlg* pDlg, int nSeconds = 60) {
    std::atomic<bool> bDone{false};
    std::thread watchdog([&bDone, nSeconds] {
        for (int i = 0; i < nSeconds * 10 && !bDone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!bDone)
            qFatal("closing the demo dialog hangs");
    });
    delete pDlg;
    bDone = true;
    watchdog.join();
}

// Owns the dialog of one test: a check that fails and returns early still destroys it, so that
// its engines leave the demo's ports, and its receivers the test's objects, before the next test.
class CDialogUnderTest {
public:
    explicit CDialogUnderTest(CQzrDemoDlg* pDlg) : m_pDlg(pDlg) {}
    CDialogUnderTest(const CDialogUnderTest&) = delete;
    CDialogUnderTest& operator=(const CDialogUnderTest&) = delete;
    ~CDialogUnderTest() {
        if (m_pDlg != nullptr)
            DestroyWithinDeadline(m_pDlg);
    }
    CQzrDemoDlg* Get() const { return m_pDlg; }
    void Destroy(int nSeconds = 60) {
        DestroyWithinDeadline(std::exchange(m_pDlg, nullptr), nSeconds);
    }

private:
    CQzrDemoDlg* m_pDlg;
};

QList<QFileDialog*> OpenSaveDialogs() {
    QList<QFileDialog*> dialogs;
    for (QWidget* pWidget : QApplication::topLevelWidgets()) {
        auto* pDialog = qobject_cast<QFileDialog*>(pWidget);
        if (pDialog != nullptr && pDialog->isVisible() &&
            pDialog->acceptMode() == QFileDialog::AcceptSave)
            dialogs.append(pDialog);
    }
    return dialogs;
}

// Types a whole path into the dialog's file name field and presses Enter, as a user would.
void TypePath(QFileDialog* pDialog, const QString& strPath) {
    auto* pName = pDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    pName->setText(strPath);
    QTest::keyClick(pName, Qt::Key_Return);
}

// Answers the next modal open-file dialog with strPath, once it is up.
void AnswerOpenDialog(const QString& strPath) {
    QTimer::singleShot(50, [strPath] {
        auto* pDialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (pDialog == nullptr) {
            AnswerOpenDialog(strPath);
            return;
        }
        TypePath(pDialog, strPath);
    });
}
}  // namespace

class CDemoShutdownTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LockDemoPorts(); }
    void ClosingWhileAPaneUpdateWaits();
    void ClosingWithSaveDialogsOpen();
    void ClosingWhileATcpSendWaits();
    void ClosingWithUnsavedFilesAsksOnce();
};

void CDemoShutdownTest::ClosingWhileAPaneUpdateWaits() {
    CPathDialogs dialogs;
    CDialogUnderTest owner(new CQzrDemoDlg(nullptr, &dialogs));
    CQzrDemoDlg* pDlg = owner.Get();
    pDlg->show();
    QTest::mouseClick(Control<QRadioButton>(pDlg, "protocolUdp"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(pDlg, "sendText"), Qt::LeftButton);
    // This thread serves no events now, so the receiver's pane update waits for it.
    for (int i = 0; i < DEADLINE / 10 && pDlg->Bridge().WaitingCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCOMPARE(pDlg->Bridge().WaitingCount(), size_t{1});
    QVERIFY(Control<QPlainTextEdit>(pDlg, "receivedText")->toPlainText().isEmpty());
    owner.Destroy();
    // The abandoned update finds no window when its turn comes.
    QCoreApplication::processEvents();
}

void CDemoShutdownTest::ClosingWithSaveDialogsOpen() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.txt"));
    {
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("file content") == 12);
    }
    CDialogUnderTest owner(new CQzrDemoDlg);
    CQzrDemoDlg* pDlg = owner.Get();
    pDlg->show();
    auto* pStatus = pDlg->findChild<CQzrStatusDlg*>();
    QTest::mouseClick(Control<QPushButton>(pDlg, "qzrStatus"), Qt::LeftButton);

    // Two files arrive close together: each has its own save dialog, open at the same time.
    for (int i = 0; i < 2; ++i) {
        AnswerOpenDialog(strSent);
        QTest::mouseClick(Control<QPushButton>(pDlg, "sendFile"), Qt::LeftButton);
    }
    QTRY_COMPARE_WITH_TIMEOUT(OpenSaveDialogs().size(), 2, DEADLINE);
    QTRY_COMPARE_WITH_TIMEOUT(Control<QLineEdit>(pStatus, "busyDeliverers")->text(),
                              QStringLiteral("2"), DEADLINE);
    // Each send's line and the line that the file was delivered, which the receiving engine
    // confirms before its save dialog opens.
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(pDlg).size(), 4, DEADLINE);

    // Saving through one leaves the other open; the receipt line follows the dialog.
    const QString strSaved = dir.filePath(QStringLiteral("saved.txt"));
    QFileDialog* pFirst = OpenSaveDialogs().constFirst();
    TypePath(pFirst, strSaved);
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(pDlg).size(), 5, DEADLINE);
    QVERIFY2(
        IsLogLine(LogLines(pDlg)[0], QStringLiteral("QZR> Recieve file from 127.0.0.1: size 12")),
        qPrintable(LogLines(pDlg)[0]));
    QFile saved(strSaved);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("file content"));
    QTRY_COMPARE_WITH_TIMEOUT(OpenSaveDialogs().size(), 1, DEADLINE);

    owner.Destroy();
    QCoreApplication::processEvents();
    QVERIFY(OpenSaveDialogs().isEmpty());
}

void CDemoShutdownTest::ClosingWhileATcpSendWaits() {
    CPathDialogs dialogs;
    CDialogUnderTest owner(new CQzrDemoDlg(nullptr, &dialogs));
    CQzrDemoDlg* pDlg = owner.Get();
    pDlg->show();
    CTcpPortFiller filler;
    QVERIFY(filler.IsFull());
    QTest::mouseClick(Control<QRadioButton>(pDlg, "protocolTcp"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(pDlg, "sendText"), Qt::LeftButton);
    QTest::qWait(300);  // the send is waiting for its connection now
    QVERIFY2(LogLines(pDlg).isEmpty(), qPrintable(LogLines(pDlg).join(QLatin1Char('\n'))));
    // Well under the 20 s that the connection may take: only a send cut short gets through.
    owner.Destroy(10);
    QCoreApplication::processEvents();
}

// Closing with save dialogs open asks one question for all their files; No keeps the window
// and the dialogs, Yes closes.
void CDemoShutdownTest::ClosingWithUnsavedFilesAsksOnce() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.txt"));
    {
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("file content") == 12);
    }
    CDialogUnderTest owner(new CQzrDemoDlg);
    CQzrDemoDlg* pDlg = owner.Get();
    pDlg->show();
    for (int i = 0; i < 2; ++i) {
        AnswerOpenDialog(strSent);
        QTest::mouseClick(Control<QPushButton>(pDlg, "sendFile"), Qt::LeftButton);
    }
    QTRY_COMPARE_WITH_TIMEOUT(OpenSaveDialogs().size(), 2, DEADLINE);
    for (QFileDialog* pSave : OpenSaveDialogs())
        QCOMPARE(pSave->windowTitle(),
                 QStringLiteral("Save file from 127.0.0.1 (12 bytes, QZR command 1)"));

    QStringList questions;
    // Answers each question as it comes, with the answers given in turn.
    QList<QMessageBox::StandardButton> answers = {QMessageBox::No, QMessageBox::Yes};
    std::function<void()> answer = [&] {
        auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (pBox == nullptr) {
            QTimer::singleShot(20, answer);
            return;
        }
        questions << pBox->text();
        pBox->button(answers.takeFirst())->click();
    };
    QTimer::singleShot(20, answer);
    pDlg->close();
    QCOMPARE(
        questions,
        QStringList{QStringLiteral("2 received files are not saved yet. Close and discard them?")});
    QVERIFY(pDlg->isVisible());
    QCOMPARE(OpenSaveDialogs().size(), 2);

    QTimer::singleShot(20, answer);
    QTest::keyClick(pDlg, Qt::Key_Escape);
    QCOMPARE(questions.size(), 2);
    QVERIFY(!pDlg->isVisible());
    owner.Destroy();
    QCoreApplication::processEvents();
    QVERIFY(OpenSaveDialogs().isEmpty());
}

QTEST_MAIN(CDemoShutdownTest)
#include "demo_shutdown_test.moc"
