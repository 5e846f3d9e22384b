// Text and files sent from the dialog to 127.0.0.1 over each protocol and received by the same
// dialog, and the failures on either side that end in a log line.

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include "demo/qzr_demo_dlg.h"
#include "demo_test_support.h"

namespace {
constexpr int DEADLINE = 20000;

QByteArray Pattern(int nSize) {
    QByteArray bytes(nSize, '\0');
    for (int i = 0; i < nSize; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}

std::string Native(const QString& strPath) {
    return QFile::encodeName(strPath).toStdString();
}

QString ReadAll(const QString& strPath) {
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex()) : QString();
}
}  // namespace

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
    void CancelledOpenDialogLogsNothing();
};

void CDemoSendTest::SendText_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("extra");
    QTest::addColumn<QString>("text");
    // L counts UTF-8 bytes: QZR sends L + 1 bytes, TCP and UDP a type byte more.
    QTest::newRow("QZR") << "protocolQzr"
                         << "QZR" << 1 << QString::fromUtf8("Grüße über QZR ✓");
    QTest::newRow("TCP") << "protocolTcp"
                         << "TCP" << 2 << QString::fromUtf8("Grüße über TCP ✓");
    QTest::newRow("UDP") << "protocolUdp"
                         << "UDP" << 2 << QString::fromUtf8("Grüße über UDP ✓");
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
    pReceived->setPlainText(QStringLiteral("nothing yet"));
    Control<QPlainTextEdit>(&dlg, "textToSend")->setPlainText(text);
    QTest::mouseClick(Control<QRadioButton>(&dlg, protocol.toLatin1().constData()), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendText"), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 2, DEADLINE);
    QCOMPARE(pReceived->toPlainText(), text);
    const QStringList lines = LogLines(&dlg);
    const int nSize = static_cast<int>(text.toUtf8().size()) + extra;
    QVERIFY2(
        IsLogLine(lines[0],
                  QStringLiteral("%1> Recieve text from 127.0.0.1: size %2").arg(label).arg(nSize)),
        qPrintable(lines[0]));
    QVERIFY2(IsLogLine(lines[1], label + QStringLiteral("> Send text to 127.0.0.1")),
             qPrintable(lines[1]));
}

void CDemoSendTest::SendFile_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("typeBytes");
    QTest::addColumn<int>("size");
    QTest::newRow("QZR, several packets") << "protocolQzr"
                                          << "QZR" << 0 << 200000;
    QTest::newRow("TCP") << "protocolTcp"
                         << "TCP" << 1 << 200000;
    QTest::newRow("UDP, one datagram") << "protocolUdp"
                                       << "UDP" << 1 << 20000;
    QTest::newRow("QZR, empty file") << "protocolQzr"
                                     << "QZR" << 0 << 0;
}

void CDemoSendTest::SendFile() {
    QFETCH(QString, protocol);
    QFETCH(QString, label);
    QFETCH(int, typeBytes);
    QFETCH(int, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strSent = dir.filePath(QStringLiteral("sent.bin"));
    const QString strSaved = dir.filePath(QStringLiteral("saved.bin"));
    {
        QFile file(strSent);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(Pattern(size)), qint64{size});
    }
    CPathDialogs dialogs;
    dialogs.SetOpenPath(Native(strSent));
    dialogs.SetSavePath(Native(strSaved));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QRadioButton>(&dlg, protocol.toLatin1().constData()), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(LogLines(&dlg).size(), 2, DEADLINE);
    const QStringList lines = LogLines(&dlg);
    QVERIFY2(IsLogLine(lines[0], QStringLiteral("%1> Recieve file from 127.0.0.1: size %2")
                                     .arg(label)
                                     .arg(size + typeBytes)),
             qPrintable(lines[0]));
    QVERIFY2(IsLogLine(lines[1], label + QStringLiteral("> Send file to 127.0.0.1")),
             qPrintable(lines[1]));
    QCOMPARE(ReadAll(strSaved), ReadAll(strSent));
    QVERIFY(Control<QPlainTextEdit>(&dlg, "receivedText")->toPlainText().isEmpty());
}

void CDemoSendTest::UnreadableFile_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("gone") << "no such file";
    QTest::newRow("a directory") << "folder";
}

void CDemoSendTest::UnreadableFile() {
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString strPath = dir.filePath(name);
    CPathDialogs dialogs;
    dialogs.SetOpenPath(Native(strPath));
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);

    const QStringList lines = LogLines(&dlg);
    QCOMPARE(lines.size(), 1);
    const QString strHead = QStringLiteral("QZR> Unable to read file %1: ").arg(strPath);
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
    QVERIFY2(IsLogLine(lines[0], QStringLiteral("TCP> Unable to save file %1: %2")
                                     .arg(strSaved, QString::fromLocal8Bit(strerror(ENOENT)))),
             qPrintable(lines[0]));
    QVERIFY2(IsLogLine(lines[1], QStringLiteral("TCP> Recieve file from 127.0.0.1: size 1001")),
             qPrintable(lines[1]));
    QVERIFY2(IsLogLine(lines[2], QStringLiteral("TCP> Send file to 127.0.0.1")),
             qPrintable(lines[2]));
}

void CDemoSendTest::CancelledOpenDialogLogsNothing() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    QTest::mouseClick(Control<QPushButton>(&dlg, "sendFile"), Qt::LeftButton);
    QTest::qWait(500);
    QVERIFY(Control<QPlainTextEdit>(&dlg, "log")->toPlainText().isEmpty());
}

QTEST_MAIN(CDemoSendTest)
#include "demo_send_test.moc"
