// The QZR status window: its counters and Suspend/Resume against the running engine, its
// refresh timer across hiding and showing, and the main dialog's button following it.

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QtTest>

#include "demo/ip_address_edit.h"
#include "demo/qzr_demo_dlg.h"
#include "demo/qzr_status_dlg.h"
#include "demo_test_support.h"

namespace {
// Upper limit in milliseconds for the polling checks, which go on as soon as their condition
// holds, so a passing run seldom spends much of it. Where a test shows that nothing happens there
// is no condition to poll for, and it waits a fixed second instead.
constexpr int DEADLINE = 20000;

// Collects the identifiers of the timers that fire on one object.
class CTimerWatch : public QObject {
public:
    // The watched object is not owned. Qt drops the filter when this object is destroyed, so a
    // watch lasts as long as its scope.
    explicit CTimerWatch(QObject* pWatched) { pWatched->installEventFilter(this); }
    QSet<int> m_ids;

protected:
    // Sees only timers started on the watched object itself, since a child QTimer receives its own
    // events. Returning false passes the event on, so the window goes on refreshing while it is
    // watched.
    bool eventFilter(QObject*, QEvent* pEvent) override {
        if (pEvent->type() == QEvent::Timer)
            m_ids.insert(static_cast<QTimerEvent*>(pEvent)->timerId());
        return false;
    }
};

// szName must name an existing line edit: Control gives null for an unknown name, and the result
// is used unchecked.
QString Field(CQzrStatusDlg* pStatus, const char* szName) {
    return Control<QLineEdit>(pStatus, szName)->text();
}
}  // namespace

// Qt Test runs each private slot except initTestCase as a test. Each one builds its own main
// dialog, whose status window is a child found by type and goes with it.
class CDemoStatusTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LockDemoPorts(); }
    void SuspendHoldsReceptionUntilResume();
    void HidingAndShowingLeavesOneTimer();
    void StatusButtonFollowsTheWindow();
    void ShowingAgainKeepsThePlaceTheUserGaveIt();
    void DestinationFiguresFollowTheAddressField();
};

void CDemoStatusTest::SuspendHoldsReceptionUntilResume() {
    CPathDialogs dialogs;
    // The file dialogs are declared first so that they outlive the main dialog, which holds their
    // address.
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pStatus = dlg.findChild<CQzrStatusDlg*>();
    QTest::mouseClick(Control<QPushButton>(&dlg, "qzrStatus"), Qt::LeftButton);
    QVERIFY(pStatus->isVisible());
    auto* pSuspend = Control<QPushButton>(pStatus, "suspend");
    QTest::mouseClick(pSuspend, Qt::LeftButton);
    QCOMPARE(pSuspend->text(), QStringLiteral("Resume"));
    QVERIFY(pSuspend->isChecked());

    // Sent while suspended: it leaves, but the engine neither takes it in nor confirms it.
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 1, DEADLINE);
    // The count is 1 while the command is unconfirmed and returns to 0 after the resume, so it is
    // not a running total.
    QTRY_COMPARE_WITH_TIMEOUT(Field(pStatus, "sentCommands"), QStringLiteral("1"), DEADLINE);
    QVERIFY(Field(pStatus, "sessions") != QStringLiteral("0"));
    // Gives a reception that ignored the suspension time to show itself; the checks after it
    // repeat the state from before the wait.
    QTest::qWait(1000);
    QCOMPARE(LogLines(&dlg).size(), 1);
    QCOMPARE(Field(pStatus, "sentCommands"), QStringLiteral("1"));
    QVERIFY(Control<QPlainTextEdit>(&dlg, "receivedText")->toPlainText().isEmpty());
    QCOMPARE(pSuspend->text(), QStringLiteral("Resume"));

    QTest::mouseClick(pSuspend, Qt::LeftButton);
    QCOMPARE(pSuspend->text(), QStringLiteral("Suspend"));
    QVERIFY(!pSuspend->isChecked());
    // The send's line is joined by the receipt and the delivery. These two are searched for by
    // text, as their order is not fixed here.
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 3, DEADLINE);
    const QStringList lines = LogLines(&dlg);
    QVERIFY(FindLogLine(lines, QStringLiteral("QZR> Recieve text from 127.0.0.1: size 22")) >= 0);
    QVERIFY(FindLogLine(lines, QStringLiteral("QZR> Delivered text to 127.0.0.1")) >= 0);
    // Read without polling, so the text has to be in the pane by the time the third line is in the
    // log. It has 21 characters, one fewer than the logged size.
    QCOMPARE(Control<QPlainTextEdit>(&dlg, "receivedText")->toPlainText(),
             QStringLiteral("Some text to be sent."));
    QTRY_COMPARE_WITH_TIMEOUT(Field(pStatus, "sentCommands"), QStringLiteral("0"), DEADLINE);
}

void CDemoStatusTest::HidingAndShowingLeavesOneTimer() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pStatus = dlg.findChild<CQzrStatusDlg*>();
    auto* pButton = Control<QPushButton>(&dlg, "qzrStatus");
    // A timer that survived hiding would pile up over these rounds and fire during the hidden
    // second below.
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(pButton, Qt::LeftButton);
        QVERIFY(pStatus->isVisible());
        QTest::mouseClick(pButton, Qt::LeftButton);
        QVERIFY(!pStatus->isVisible());
    }
    {
        CTimerWatch hidden(pStatus);
        QTest::qWait(1000);
        QVERIFY(hidden.m_ids.isEmpty());
    }
    QTest::mouseClick(pButton, Qt::LeftButton);
    CTimerWatch shown(pStatus);
    // Waits for a first firing, so that the second that follows runs with the timer known to be
    // alive.
    QTRY_VERIFY_WITH_TIMEOUT(!shown.m_ids.isEmpty(), DEADLINE);
    QTest::qWait(1000);
    // Repeated firings of one timer add the same identifier once; a second timer would make the
    // size 2.
    QCOMPARE(shown.m_ids.size(), 1);
}

// The closings bypass the button, so its checked state has to come from the window. Each round
// must leave the window hidden, because the next click toggles it.
void CDemoStatusTest::StatusButtonFollowsTheWindow() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pStatus = dlg.findChild<CQzrStatusDlg*>();
    auto* pButton = Control<QPushButton>(&dlg, "qzrStatus");
    // The window's own ways of closing: the close box, Esc and Enter.
    const std::function<void()> closings[] = {
        [pStatus] { pStatus->close(); },
        [pStatus] { QTest::keyClick(pStatus, Qt::Key_Escape); },
        [pStatus] { QTest::keyClick(pStatus, Qt::Key_Return); },
    };
    for (const auto& close : closings) {
        QTest::mouseClick(pButton, Qt::LeftButton);
        QVERIFY(pStatus->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(pButton->isChecked(), DEADLINE);
        close();
        QVERIFY(!pStatus->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!pButton->isChecked(), DEADLINE);
    }
}

void CDemoStatusTest::ShowingAgainKeepsThePlaceTheUserGaveIt() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pStatus = dlg.findChild<CQzrStatusDlg*>();
    auto* pButton = Control<QPushButton>(&dlg, "qzrStatus");
    QTest::mouseClick(pButton, Qt::LeftButton);
    // The native window must exist before windowHandle() is used, and its position must have
    // settled before it is taken as the starting point.
    QVERIFY(QTest::qWaitForWindowExposed(pStatus));
    const QPoint ptCentred = pStatus->pos();
    // Moved as a user drags it: through the window system, not through the widget.
    const QPoint ptUser = ptCentred + QPoint(137, 59);
    pStatus->windowHandle()->setFramePosition(ptUser);
    // The window system reports the move later, hence the polling. From (400, 300) the target
    // would be (537, 359); centring again on the next show would bring back (400, 300) and fail
    // the last check.
    QTRY_COMPARE_WITH_TIMEOUT(pStatus->pos(), ptUser, DEADLINE);
    QTest::mouseClick(pButton, Qt::LeftButton);
    QVERIFY(!pStatus->isVisible());
    QTest::mouseClick(pButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitForWindowExposed(pStatus));
    QCOMPARE(pStatus->pos(), ptUser);
}

void CDemoStatusTest::DestinationFiguresFollowTheAddressField() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pStatus = dlg.findChild<CQzrStatusDlg*>();
    QTest::mouseClick(Control<QPushButton>(&dlg, "qzrStatus"), Qt::LeftButton);
    auto* pGroup = Control<QGroupBox>(pStatus, "groupPeer");
    const char* const fields[] = {"peerRoundTrip", "peerTimeout", "peerWindow", "peerInFlight",
                                  "peerRetransmissions"};
    // Once the title matches, the figures are read at once, so both must change in the same
    // refresh. Before anything is sent they are dashes.
    QTRY_COMPARE_WITH_TIMEOUT(pGroup->title(), QStringLiteral("To 127.0.0.1"), DEADLINE);
    for (const char* szField : fields)
        QCOMPARE(Field(pStatus, szField), QStringLiteral("-"));

    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        FindLogLine(LogLines(&dlg), QStringLiteral("QZR> Delivered text to 127.0.0.1")) >= 0,
        DEADLINE);
    // The round trip of the command's packet is known, and nothing is in flight any more.
    const QRegularExpression milliseconds(QStringLiteral("^\\d+\\.\\d{3} ms$"));
    QTRY_VERIFY_WITH_TIMEOUT(milliseconds.match(Field(pStatus, "peerRoundTrip")).hasMatch(),
                             DEADLINE);
    // The leading [1-9] refuses zero: "200 ms" passes, "0 ms" does not.
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9]\\d* ms$"))
                 .match(Field(pStatus, "peerTimeout"))
                 .hasMatch(),
             qPrintable(Field(pStatus, "peerTimeout")));
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9]\\d* B$"))
                 .match(Field(pStatus, "peerWindow"))
                 .hasMatch(),
             qPrintable(Field(pStatus, "peerWindow")));
    QCOMPARE(Field(pStatus, "peerInFlight"), QStringLiteral("0 B"));
    QCOMPARE(Field(pStatus, "peerRetransmissions"), QStringLiteral("0"));

    // Nothing has been sent to this address, so the figures must return to dashes rather than keep
    // those of 127.0.0.1.
    Control<CIpAddressEdit>(&dlg, "sendTo")->SetAddress(NetAddress(10, 1, 2, 3));
    QTRY_COMPARE_WITH_TIMEOUT(pGroup->title(), QStringLiteral("To 10.1.2.3"), DEADLINE);
    for (const char* szField : fields)
        QCOMPARE(Field(pStatus, szField), QStringLiteral("-"));
}

// The test class is declared in this source file, so the moc output has to be included after it
// for its slots to be found.
QTEST_MAIN(CDemoStatusTest)
#include "demo_status_test.moc"
