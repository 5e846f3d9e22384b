// The receivers on records made by hand, as a deliverer thread hands them over: text read only
// inside the delivered bytes, deliveries without a type byte, commands that are neither text nor
// file, error lines, and log lines from many writers at once.

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

#include "demo/qzr_demo_dlg.h"
#include "demo/qzr_receiver.h"
#include "demo/tcp_receiver.h"
#include "demo/udp_receiver.h"
#include "demo_test_support.h"

namespace {
// Hands the QZR, TCP and UDP receivers records built in the test, with no traffic, and checks what
// reaches the dialog's received-text pane and its log. The receivers are called from a second
// thread while the test's own thread keeps processing events, because the dialog lives on that
// thread and gets its updates from others. New log lines go on top, so expected lines are listed
// from last to first. The last test leaves the receivers out and has several threads write to the
// log directly.
constexpr int DEADLINE = 20000;
const NetAddress PEER(10, 1, 2, 3);

// Runs work on a thread of its own, as a deliverer would, while this thread serves the dialog.
void OnDelivererThread(const std::function<void()>& work) {
    // Atomic because the deliverer thread sets it while the test's thread polls it.
    std::atomic<bool> bDone{false};
    std::thread deliverer([&] {
        work();
        bDone = true;
    });
    // Waits by processing events and not by joining at once: a join would stop the UI thread, and
    // work that needs the dialog to answer could then never finish.
    QTRY_VERIFY_WITH_TIMEOUT(bDone, DEADLINE);
    deliverer.join();
}
}  // namespace

// Each test function makes a new dialog, whose log starts empty; the exact line counts below rely
// on that.
class CDemoReceiverTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LockDemoPorts(); }
    void Deliveries_data();
    void Deliveries();
    void ErrorLines();
    void ConcurrentLinesAreAllKept();
};

void CDemoReceiverTest::Deliveries_data() {
    QTest::addColumn<QString>("transport");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("logged");
    // The pane holds this text ahead of the delivery, so a row that expects it says that the pane
    // was left alone.
    const QString strBefore = QStringLiteral("before");
    QTest::newRow("QZR text without its zero") << "QZR" << 0 << QByteArray("xy", 2) << "xy"
                                               << "QZR> Recieve text from 10.1.2.3: size 2";
    // The size logged is that of the whole delivery, 5, although just the two bytes before the
    // zero are shown. The explicit length keeps QByteArray from stopping at that zero.
    QTest::newRow("QZR text ends at the first zero")
        << "QZR" << 0 << QByteArray("ab\0cd", 5) << "ab"
        << "QZR> Recieve text from 10.1.2.3: size 5";
    // Five bytes of text, as each accented letter takes two, and the literal's own closing zero
    // make 6.
    QTest::newRow("QZR text in UTF-8")
        << "QZR" << 0 << QByteArray("\xc3\xa9t\xc3\xa9", 6) << QString::fromUtf8("été")
        << "QZR> Recieve text from 10.1.2.3: size 6";
    QTest::newRow("QZR other command") << "QZR" << 7 << QByteArray("zz", 2) << strBefore << "";
    // Over TCP and UDP the first byte is the type, 0 for text, and counts towards the size: one
    // type byte and "hi" give 3.
    QTest::newRow("TCP text without its zero") << "TCP" << 0 << QByteArray("\0hi", 3) << "hi"
                                               << "TCP> Recieve text from 10.1.2.3: size 3";
    QTest::newRow("UDP text ends at the first zero") << "UDP" << 0 << QByteArray("\0a\0b", 4) << "a"
                                                     << "UDP> Recieve text from 10.1.2.3: size 4";
    // The type byte says text and no text follows, so the pane is emptied. With no bytes at all,
    // in the rows below, the receipt is logged but the pane keeps its content.
    QTest::newRow("TCP type byte only") << "TCP" << 0 << QByteArray("\0", 1) << ""
                                        << "TCP> Recieve text from 10.1.2.3: size 1";
    QTest::newRow("TCP no bytes") << "TCP" << 0 << QByteArray() << strBefore
                                  << "TCP> Recieve text from 10.1.2.3: size 0";
    QTest::newRow("UDP no bytes") << "UDP" << 0 << QByteArray() << strBefore
                                  << "UDP> Recieve text from 10.1.2.3: size 0";
}

void CDemoReceiverTest::Deliveries() {
    QFETCH(QString, transport);
    QFETCH(int, command);
    QFETCH(QByteArray, data);
    QFETCH(QString, shown);
    QFETCH(QString, logged);
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.ShowReceivedText(QStringLiteral("before"));
    CQzrReceiver qzrReceiver(&dlg);
    CTcpReceiver tcpReceiver(&dlg);
    CUdpReceiver udpReceiver(&dlg);
    // Each record owns a block of exactly the delivered size, so reading past it is caught by
    // the address sanitizer.
    const auto* pBytes = reinterpret_cast<const uint8_t*>(data.constData());
    OnDelivererThread([&] {
        // A QZR record carries its command beside the data, while TCP and UDP have the type byte
        // inside the data. The command column is thus used for QZR only.
        if (transport == QStringLiteral("QZR")) {
            CQzrDelivery record(static_cast<uint16_t>(command), data.size(), PEER, pBytes);
            qzrReceiver.OnReceive(&record);
        } else {
            CNetDelivery record(data.size(), PEER, pBytes);
            // Both branches are cast to the common base, since a conditional expression needs one
            // type for its two results.
            CNetReceiver& receiver = transport == QStringLiteral("TCP")
                                         ? static_cast<CNetReceiver&>(tcpReceiver)
                                         : static_cast<CNetReceiver&>(udpReceiver);
            receiver.OnReceive(&record);
        }
    });
    QCOMPARE(Control<QPlainTextEdit>(&dlg, "receivedText")->toPlainText(), shown);
    const QStringList lines = LogLines(&dlg);
    if (logged.isEmpty()) {
        QVERIFY(lines.isEmpty());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(IsLogLine(lines[0], logged), qPrintable(lines[0]));
    }
}

void CDemoReceiverTest::ErrorLines() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    CQzrReceiver qzrReceiver(&dlg);
    CTcpReceiver tcpReceiver(&dlg);
    CUdpReceiver udpReceiver(&dlg);
    ErrorDelivery undelivered(NETERR_UNDELIVERED, 1, 111, PEER);
    // Made with a default NetAddress; the expected line below shows it as 127.0.0.1.
    ErrorDelivery bind(NETERR_BIND, 0, 98, NetAddress());
    ErrorDelivery receive(NETERR_RECEIVE, 0, 104, PEER);
    OnDelivererThread([&] {
        qzrReceiver.OnError(&undelivered);
        tcpReceiver.OnError(&bind);
        udpReceiver.OnError(&receive);
    });
    const QStringList lines = LogLines(&dlg);
    QCOMPARE(lines.size(), 3);
    // An error line carries the moment the error was recorded.
    const struct {
        const ErrorDelivery& error;
        const char* szRest;
    } expected[] = {
        {receive, " UDP> Error from 10.1.2.3: type 3, WinSocket error code 104"},
        {bind, " TCP> Error from 127.0.0.1: type 1, WinSocket error code 98"},
        {undelivered, " QZR> Error from 10.1.2.3: type 4, WinSocket error code 111, command 1"},
    };
    for (int i = 0; i < 3; ++i)
        QCOMPARE(lines[i], QString::fromLatin1(expected[i].error.m_szTime) +
                               QString::fromLatin1(expected[i].szRest));
}

void CDemoReceiverTest::ConcurrentLinesAreAllKept() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    constexpr int THREADS = 8;
    constexpr int LINES = 40;
    std::atomic<int> nFinished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // The number t is captured by value, because the loop changes it while the threads started
        // earlier are still reading theirs.
        writers.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i)
                dlg.PrependLog("line " + std::to_string(t) + "." + std::to_string(i) + "\n");
            ++nFinished;
        });
    }
    // The UI thread writes too, between serving the others.
    for (int i = 0; i < LINES; ++i) {
        dlg.PrependLog("line ui." + std::to_string(i) + "\n");
        // Lets lines from the other threads reach the dialog in between, so that they mix with
        // those written here.
        QCoreApplication::processEvents();
    }
    // Events must be processed until the last writer is done; the joins come after that, when they
    // no longer hold up the UI thread.
    QTRY_COMPARE_WITH_TIMEOUT(nFinished.load(), THREADS, DEADLINE);
    for (std::thread& writer : writers)
        writer.join();

    const QStringList lines = LogLines(&dlg);
    // Eight threads and the UI thread with 40 lines each make 360.
    QCOMPARE(lines.size(), (THREADS + 1) * LINES);
    QStringList expected;
    for (int i = 0; i < LINES; ++i) {
        expected << QStringLiteral("line ui.%1").arg(i);
        for (int t = 0; t < THREADS; ++t)
            expected << QStringLiteral("line %1.%2").arg(t).arg(i);
    }
    // How the writers interleave differs from run to run, so both lists are sorted before
    // comparing. A lost, doubled or garbled line still shows.
    QStringList sorted = lines;
    sorted.sort();
    expected.sort();
    QCOMPARE(sorted, expected);
    // Each writer's lines stay newest first.
    for (int t = 0; t < THREADS; ++t) {
        const QString strPrefix = QStringLiteral("line %1.").arg(t);
        // One above the highest index, 39, so that the first line met is accepted; from there the
        // indexes must fall strictly down to 0.
        int nPrevious = LINES;
        for (const QString& strLine : lines) {
            if (strLine.startsWith(strPrefix)) {
                const int nIndex = strLine.mid(strPrefix.size()).toInt();
                QVERIFY(nIndex < nPrevious);
                nPrevious = nIndex;
            }
        }
    }
}

QTEST_MAIN(CDemoReceiverTest)
#include "demo_receiver_test.moc"
