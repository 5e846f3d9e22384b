// Text and files sent from the dialog to 127.0.0.1 over each protocol and received by the same
// dialog, and the failures on either side that end in a log line.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include "demo/ip_address_edit.h"
#include "demo/qzr_demo_dlg.h"
#include "demo_test_support.h"
#include "qzr/qzr_timeouts.h"
#include "short_timeouts.h"

namespace {
// Clicks through real sends from the dialog and judges them by its log, its received-text pane and
// the files saved. A test sets the paths its file dialogs shall answer with, builds the dialog,
// picks a protocol, clicks a send button and then polls the log, since sending and receiving go on
// after the click returns. The log has its newest line first, so a smaller index means a later
// event, and the checks on order rest on that. Most waits share the limit below, in milliseconds.
// The outcome test alone passes an engine setup of its own, to have commands given up quickly.
constexpr int DEADLINE = 20000;

// Content that shows misplaced blocks. The product i * 131 alone would repeat every 256 bytes;
// adding i / 256 shifts each block by one, so byte 0 is 0 while byte 256 is 1.
QByteArray Pattern(int nSize) {
    QByteArray bytes(nSize, '\0');
    for (int i = 0; i < nSize; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}

// The file dialogs' paths are byte strings, so the name is converted to the encoding that Qt uses
// for file names on this system.
std::string Native(const QString& strPath) {
    return QFile::encodeName(strPath).toStdString();
}

// Returns the content as hex digits, so that a failed comparison prints something legible. A file
// that cannot be opened gives an empty string, as an empty file does.
QString ReadAll(const QString& strPath) {
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex()) : QString();
}
// Waits until the log holds the send's line and the receipt's, in whichever order the send's
// worker and the receiver's deliverer finished, and checks what goes with them: over QZR the
// line that the command was delivered, over UDP the note that UDP cannot tell.
void ExpectSendAndReceipt(QWidget* pDlg, const QString& strLabel, const QString& strSend,
                          const QString& strReceipt) {
    const QString strSendLine = strLabel + QStringLiteral("> ") + strSend;
    const QString strReceiptLine = strLabel + QStringLiteral("> ") + strReceipt;
    QString strAdded;
    if (strLabel == QStringLiteral("QZR"))
        strAdded = QStringLiteral("QZR> Delivered ") + strSend.mid(strSend.indexOf(' ') + 1);
    else if (strLabel == QStringLiteral("UDP"))
        strAdded = QStringLiteral(
            "UDP> No confirmation: UDP cannot tell whether 127.0.0.1 "
            "received it");
    // All expected lines are awaited together, because the exact count below would fail if one of
    // them were still on its way.
    QTRY_VERIFY_WITH_TIMEOUT(FindLogLine(LogLines(pDlg), strSendLine) >= 0 &&
                                 FindLogLine(LogLines(pDlg), strReceiptLine) >= 0 &&
                                 (strAdded.isEmpty() || FindLogLine(LogLines(pDlg), strAdded) >= 0),
                             DEADLINE);
    // One copy of the log serves all checks from here on, since a line added between two reads
    // would shift the indexes.
    const QStringList lines = LogLines(pDlg);
    QCOMPARE(lines.size(), strAdded.isEmpty() ? 2 : 3);
    // The UDP note must stand directly above the send's line. The QZR confirmation need only stand
    // somewhere above it, as the receipt may come between them.
    const int nSend = FindLogLine(lines, strSendLine);
    if (strLabel == QStringLiteral("UDP"))
        QCOMPARE(FindLogLine(lines, strAdded), nSend - 1);  // logged with the send's line
    else if (!strAdded.isEmpty())
        QVERIFY(FindLogLine(lines, strAdded) < nSend);
}

}  // namespace

// QtTest runs the private slots in the order declared, with initTestCase first, so the ports are
// locked before a dialog is made.
class CDemoSendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LockDemoPorts(); }
    void SendText_data();
    void SendText();
    void SendFile_data();
    void SendFile();
    void UnreadableFile_data();
    void UnreadableFile();
    void UnwritableSavePath();
    void UdpRefusesAFileLargerThanADatagram();
    void ATcpSendThatWaitsLeavesTheWindowResponsive();
    void QzrOutcomes_data();
    void QzrOutcomes();
    void ProgressOfALargeFileReachesAll();
    void CancelledOpenDialogLogsNothing();
};

void CDemoSendTest::SendText_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("label");
    // Bytes delivered beyond the text itself; the receipt logs the sum.
    QTest::addColumn<int>("extra");
    QTest::addColumn<QString>("text");
    // L counts UTF-8 bytes: QZR sends L + 1 bytes, TCP and UDP a type byte more.
    QTest::newRow("QZR") << "protocolQzr"
                         << "QZR" << 1 << QString::fromUtf8("Grüße über QZR ✓");
    // The text has 16 characters but 21 bytes in UTF-8, so the receipt must say 23: a type byte,
    // the text and the closing zero.
    QTest::newRow("TCP") << "protocolTcp"
                         << "TCP" << 2 << QString::fromUtf8("Grüße über TCP ✓");
    QTest::newRow("UDP") << "protocolUdp"
                         << "UDP" << 2 << QString::fromUtf8("Grüße über UDP ✓");
    // An empty text is still sent: the closing zero goes alone and the receipt says size 1.
    QTest::newRow("QZR empty") << "protocolQzr"
                               << "QZR" << 1 << QString();
    QTest::newRow("UDP empty") << "protocolUdp"
                               << "UDP" << 2 << QString();
}

void CDemoSendTest::SendText() {
    QFETCH(QString, protocol);
    QFETCH(QString, label);
    QFETCH(int, extra);
    QFETCH(QString, text);
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pReceived = Control<QPlainTextEdit>(&dlg, "receivedText");
    // Makes the rows with an empty text meaningful: the pane has to be emptied by the delivery and
    // not just have been empty before.
    pReceived->setPlainText(QStringLiteral("nothing yet"));
    Control<QPlainTextEdit>(&dlg, "textToSend")->setPlainText(text);
    QTest::mouseClick(Control<QRadioButton>(&dlg, protocol.toLatin1().constData()), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);

    const int nSize = static_cast<int>(text.toUtf8().size()) + extra;
    ExpectSendAndReceipt(&dlg, label, QStringLiteral("Send text to 127.0.0.1"),
                         QStringLiteral("Recieve text from 127.0.0.1: size %1").arg(nSize));
    // A failed check in the helper returns from the helper only, so the test has to stop here
    // itself.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(pReceived->toPlainText(), text);
}

void CDemoSendTest::SendFile_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("label");
    // Bytes sent ahead of the content: one for the type over TCP and UDP, none over QZR, where the
    // command number says what the data is.
    QTest::addColumn<int>("typeBytes");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("command");  // as the save dialog's title names it
    // With 65400 data bytes to a packet, 200000 bytes need four packets.
    QTest::newRow("QZR, several packets") << "protocolQzr"
                                          << "QZR" << 0 << 200000 << "QZR command 1";
    QTest::newRow("TCP") << "protocolTcp"
                         << "TCP" << 1 << 200000 << "TCP, type byte 1";
    // With its type byte this makes 20001 bytes, well below the 65507 that one datagram can carry.
    QTest::newRow("UDP, one datagram") << "protocolUdp"
                                       << "UDP" << 1 << 20000 << "UDP, type byte 1";
    QTest::newRow("QZR, empty file") << "protocolQzr"
                                     << "QZR" << 0 << 0 << "QZR command 1";
}

void CDemoSendTest::SendFile() {
    QFETCH(QString, protocol);
    QFETCH(QString, label);
    QFETCH(int, typeBytes);
    QFETCH(int, size);
    QFETCH(QString, command);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.bin"));
    const QString strSaved = dir.filePath(QStringLiteral("saved.bin"));
    {
        // The block around this closes the file, and so writes it out, before the dialog reads it.
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(Pattern(size)), qint64{size});
    }
    CPathDialogs dialogs;
    // Both paths are set before the click, as the send asks for the first and the receipt of the
    // file for the second.
    dialogs.SetOpenPath(Native(strSent));
    dialogs.SetSavePath(Native(strSaved));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QRadioButton>(&dlg, protocol.toLatin1().constData()), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    ExpectSendAndReceipt(
        &dlg, label, QStringLiteral("Send file to 127.0.0.1"),
        QStringLiteral("Recieve file from 127.0.0.1: size %1").arg(size + typeBytes));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ReadAll(strSaved), ReadAll(strSent));
    QVERIFY(Control<QPlainTextEdit>(&dlg, "receivedText")->toPlainText().isEmpty());
    // One delivery asks once where to save. The title counts the content without the type byte, so
    // over TCP it says 200000 bytes where the log says 200001.
    const std::vector<std::string> titles = dialogs.SaveTitles();
    QCOMPARE(titles.size(), size_t{1});
    QCOMPARE(QString::fromStdString(titles[0]),
             QStringLiteral("Save file from 127.0.0.1 (%1 bytes, %2)").arg(size).arg(command));
}

void CDemoSendTest::UnreadableFile_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("gone") << "no such file";
    // The path exists but is a directory, so the failure comes from reading and not from a missing
    // name.
    QTest::newRow("a directory") << "folder";
}

void CDemoSendTest::UnreadableFile() {
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Made for both rows, while nothing creates the name used by the other one.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString strPath = dir.filePath(name);
    CPathDialogs dialogs;
    dialogs.SetOpenPath(Native(strPath));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 1, DEADLINE);
    const QStringList lines = LogLines(&dlg);
    const QString strHead = QStringLiteral("QZR> Unable to read file %1: ").arg(strPath);
    // A log line has 22 characters ahead of its message. The cut keeps those and the fixed head,
    // because the reason after the head comes from the system and is only checked to be there.
    QVERIFY2(IsLogLine(lines[0].left(22 + strHead.size()), strHead), qPrintable(lines[0]));
    QVERIFY2(lines[0].size() > 22 + strHead.size(), "the reason is given");
    // Nothing was sent, so nothing arrives.
    QTest::qWait(500);
    QCOMPARE(LogLines(&dlg).size(), 1);
}

void CDemoSendTest::UnwritableSavePath() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.bin"));
    // The folder is never created, so opening the file for saving fails with ENOENT, whose text
    // the log line has to end with.
    const QString strSaved = dir.filePath(QStringLiteral("missing folder/saved.bin"));
    {
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(Pattern(1000)) == 1000);
    }
    CPathDialogs dialogs;
    dialogs.SetOpenPath(Native(strSent));
    dialogs.SetSavePath(Native(strSaved));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QRadioButton>(&dlg, "protocolTcp"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 3, DEADLINE);
    const QStringList lines = LogLines(&dlg);
    const int nFailure =
        FindLogLine(lines, QStringLiteral("TCP> Unable to save file %1: %2")
                               .arg(strSaved, QString::fromLocal8Bit(strerror(ENOENT))));
    const int nReceipt =
        FindLogLine(lines, QStringLiteral("TCP> Recieve file from 127.0.0.1: size 1001"));
    // The failure has the smaller index, so it was logged after the receipt: the delivery is
    // reported first, then the failed save.
    QVERIFY2(nFailure >= 0 && nReceipt > nFailure, qPrintable(lines.join(QLatin1Char('\n'))));
    // Only looked for, with no place required, because the sending side logs independently of the
    // receiving one.
    QVERIFY(FindLogLine(lines, QStringLiteral("TCP> Send file to 127.0.0.1")) >= 0);
}

// A file larger than a datagram is refused over UDP, and the log says why.
void CDemoSendTest::UdpRefusesAFileLargerThanADatagram() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.bin"));
    {
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The largest payload of a UDP datagram over IPv4. The type byte makes it 65508, one too
        // many, so the limit is tested at its edge.
        QVERIFY(file.write(Pattern(65507)) == 65507);
    }
    CPathDialogs dialogs;
    dialogs.SetOpenPath(Native(strSent));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QRadioButton>(&dlg, "protocolUdp"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    // Two lines and no receipt: the refusal comes before anything is sent. The reason is at index
    // 0 and was thus logged after the line about the failed send.
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 2, DEADLINE);
    const QStringList lines = LogLines(&dlg);
    QVERIFY2(IsLogLine(lines[0], QStringLiteral("UDP> 65508 bytes do not fit in one datagram, "
                                                "which carries at most 65507")),
             qPrintable(lines[0]));
    QVERIFY2(IsLogLine(lines[1], QStringLiteral("UDP> Unable to send file to 127.0.0.1")),
             qPrintable(lines[1]));
}

void CDemoSendTest::CancelledOpenDialogLogsNothing() {
    // With no open path set, the file dialog answers as if the user had cancelled it.
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);
    QTest::qWait(500);
    QVERIFY(Control<QPlainTextEdit>(&dlg, "log")->toPlainText().isEmpty());
}

// A TCP send to a peer that does not answer waits on a thread of its own: meanwhile the window
// serves the user and sends over QZR, and the TCP send's line follows once the peer answers.
void CDemoSendTest::ATcpSendThatWaitsLeavesTheWindowResponsive() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    CTcpPortFiller filler;
    // The test proves something only if the TCP send really has to wait, so the filled port is
    // checked before the click.
    QVERIFY(filler.IsFull());
    QTest::mouseClick(Control<QRadioButton>(&dlg, "protocolTcp"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);
    // These clicks take effect only if the waiting TCP send does not hold up the UI thread.
    QTest::mouseClick(Control<QRadioButton>(&dlg, "protocolQzr"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);

    // The dialog's initial text has 21 bytes, so QZR delivers 22 with the closing zero, and TCP
    // later 23 with the type byte.
    QTRY_VERIFY_WITH_TIMEOUT(
        FindLogLine(LogLines(&dlg), QStringLiteral("QZR> Send text to 127.0.0.1")) >= 0 &&
            FindLogLine(LogLines(&dlg),
                        QStringLiteral("QZR> Recieve text from 127.0.0.1: size 22")) >= 0,
        DEADLINE);
    // The TCP send has neither succeeded nor failed yet.
    for (const QString& strLine : LogLines(&dlg))
        QVERIFY2(!strLine.contains(QStringLiteral("TCP>")), qPrintable(strLine));

    filler.Release();
    QTRY_VERIFY_WITH_TIMEOUT(
        FindLogLine(LogLines(&dlg), QStringLiteral("TCP> Send text to 127.0.0.1")) >= 0 &&
            FindLogLine(LogLines(&dlg),
                        QStringLiteral("TCP> Recieve text from 127.0.0.1: size 23")) >= 0,
        DEADLINE);
}

// The engine bound to 127.0.0.1 alone, with short timing: 127.0.0.2 has no engine to answer,
// and a command sent there is given up within seconds.
struct CShortQzr {
    // Declared ahead of the setup, which takes its address: members are initialized in the order
    // they are declared.
    QzrTimeouts timeouts = ShortTimeouts();
    QzrEngineSetup setup{&timeouts, NetAddress(127, 0, 0, 1)};
};

void CDemoSendTest::QzrOutcomes_data() {
    QTest::addColumn<QString>("destination");
    // Whether the option is ticked before sending. It decides which of the two give-up messages is
    // expected for the address that does not answer.
    QTest::addColumn<bool>("delAfterError");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("delivered") << "127.0.0.1" << false << "QZR> Delivered text to 127.0.0.1";
    QTest::newRow("given up and deleted")
        << "127.0.0.2" << true
        << "QZR> Given up: text to 127.0.0.2 was not confirmed and is deleted";
    QTest::newRow("given up and kept")
        << "127.0.0.2" << false
        << "QZR> Given up: text to 127.0.0.2 was not confirmed; resending goes on";
}

// The line of a QZR send stays as it is; the command's outcome follows above it once known, a
// give-up just above the engine's error line.
void CDemoSendTest::QzrOutcomes() {
    QFETCH(QString, destination);
    QFETCH(bool, delAfterError);
    QFETCH(QString, outcome);
    CPathDialogs dialogs;
    // Declared before the dialog, so it is destroyed after it. The setup refers to the timeouts in
    // here, which must last as long as the dialog may use them.
    CShortQzr qzr;
    CQzrDemoDlg dlg(nullptr, &dialogs, qzr.setup);
    dlg.show();
    const QStringList parts = destination.split(QLatin1Char('.'));
    Control<CIpAddressEdit>(&dlg, "sendTo")
        ->SetAddress(NetAddress(
            static_cast<uint8_t>(parts[0].toUInt()), static_cast<uint8_t>(parts[1].toUInt()),
            static_cast<uint8_t>(parts[2].toUInt()), static_cast<uint8_t>(parts[3].toUInt())));
    if (delAfterError)
        QTest::mouseClick(Control<QCheckBox>(&dlg, "optDelAfterError"), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(FindLogLine(LogLines(&dlg), outcome) >= 0, DEADLINE);
    const QStringList lines = LogLines(&dlg);
    const int nOutcome = FindLogLine(lines, outcome);
    const int nSend = FindLogLine(lines, QStringLiteral("QZR> Send text to ") + destination);
    // The outcome has the smaller index, so it was logged after the send's line.
    QVERIFY2(nSend > nOutcome, qPrintable(lines.join(QLatin1Char('\n'))));
    if (destination == QStringLiteral("127.0.0.2")) {
        // The next index is the line logged just before the give-up. Command 0 is the text that
        // was sent.
        QVERIFY2(IsLogLine(lines[nOutcome + 1],
                           QStringLiteral("QZR> Error from 127.0.0.2: type 4, WinSocket error code "
                                          "0, command 0")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
    }
    // Rules out a second, different outcome, such as a delivery reported for a command already
    // given up.
    for (const QString& strLine : lines) {
        if (strLine.contains(QStringLiteral("Delivered")) ||
            strLine.contains(QStringLiteral("Given up")))
            QVERIFY2(IsLogLine(strLine, outcome), qPrintable(strLine));
    }
}

void CDemoSendTest::ProgressOfALargeFileReachesAll() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.bin"));
    {
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Large enough for many packets, so that the progress has steps to run through.
        QVERIFY(file.write(Pattern(2000000)) == 2000000);
    }
    CPathDialogs dialogs;
    dialogs.SetOpenPath(Native(strSent));
    dialogs.SetSavePath(Native(dir.filePath(QStringLiteral("saved.bin"))));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    auto* pProgress = Control<QProgressBar>(&dlg, "progress");
    // Hidden until something is sent; the check after the delivery shows that the send made it
    // appear and that it stays.
    QVERIFY(!pProgress->isVisible());
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(
        FindLogLine(LogLines(&dlg), QStringLiteral("QZR> Delivered file to 127.0.0.1")) >= 0,
        DEADLINE);
    QVERIFY(pProgress->isVisible());
    // 2000000 bytes in packets of 65400 data bytes.
    QCOMPARE(pProgress->maximum(), 31);
    QCOMPARE(pProgress->value(), pProgress->maximum());
    QCOMPARE(pProgress->text(), QStringLiteral("file to 127.0.0.1: 100%"));
    QCOMPARE(ReadAll(dir.filePath(QStringLiteral("saved.bin"))), ReadAll(strSent));
}

// Supplies main() with a QApplication. The class is declared in this source file, so its moc
// output has to be included below it.
QTEST_MAIN(CDemoSendTest)
#include "demo_send_test.moc"
