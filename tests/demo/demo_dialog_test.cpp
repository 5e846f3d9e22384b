// The main dialog without traffic: its state at start, the protocol choice and the QZR
// features, and the address entry.

#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "demo/about_dlg.h"
#include "demo/ip_address_edit.h"
#include "demo/qzr_demo_dlg.h"
#include "demo/qzr_status_dlg.h"
#include "demo_test_support.h"

// Drives the main dialog and its address entry with synthesized mouse, key and context-menu
// events, then reads the result back from widgets looked up by object name. Each test function
// builds its own dialog or entry, so no widget state carries over from one to the next. The
// functions ending in _data fill a table of rows, and the function of the same name runs once per
// row. Tests that depend on keyboard focus first wait until their window is active, because
// QApplication::focusWidget() gives nothing to type into before that. The ports are locked once,
// ahead of the first test, since the dialogs use them.
class CDemoDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LockDemoPorts(); }
    void InitialState();
    void OtherProtocolsDisableQzrFeatures();
    void TabOrderIsTemplateOrder();
    void EnterEndsTheDialogOutsideThePanes();
    void AboutFromF1AndContextMenu();
    void AddressEntry_data();
    void AddressEntry();
    void PastedAddress_data();
    void PastedAddress();
    void AnInvalidAddressSendsNothing();
};

void CDemoDialogTest::InitialState() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();

    QVERIFY(Control<QRadioButton>(&dlg, "protocolQzr")->isChecked());
    QVERIFY(!Control<QRadioButton>(&dlg, "protocolTcp")->isChecked());
    QVERIFY(!Control<QRadioButton>(&dlg, "protocolUdp")->isChecked());
    // The option's name is passed as the failure message, because the line number alone would not
    // tell which pass of the loop failed.
    for (const char* szOption :
         {"optDelAfterError", "optNoResend", "optUniqueCmd", "optBroadcast"}) {
        QVERIFY2(Control<QCheckBox>(&dlg, szOption)->isEnabled(), szOption);
        QVERIFY2(!Control<QCheckBox>(&dlg, szOption)->isChecked(), szOption);
    }
    QVERIFY(Control<QPushButton>(&dlg, "qzrStatus")->isEnabled());
    QVERIFY(!Control<QPushButton>(&dlg, "qzrStatus")->isChecked());
    // This option is disabled even while QZR is chosen, unlike the four options above, so it is
    // checked apart from them.
    QVERIFY(!Control<QCheckBox>(&dlg, "optStartSession")->isEnabled());
    QVERIFY(Control<CIpAddressEdit>(&dlg, "sendTo")->GetAddress() == NetAddress(127, 0, 0, 1));
    QCOMPARE(Control<QPlainTextEdit>(&dlg, "textToSend")->toPlainText(),
             QStringLiteral("Some text to be sent."));
    QVERIFY(Control<QPlainTextEdit>(&dlg, "receivedText")->toPlainText().isEmpty());
    QVERIFY(Control<QPlainTextEdit>(&dlg, "log")->toPlainText().isEmpty());
    // QFontInfo gives the font that was really matched, while font() alone gives the one asked
    // for. The check therefore fails where Liberation Mono is not installed and another font is
    // substituted.
    QCOMPARE(QFontInfo(Control<QPlainTextEdit>(&dlg, "log")->font()).family(),
             QStringLiteral("Liberation Mono"));

    const QList<QSize> iconSizes = dlg.windowIcon().availableSizes();
    QVERIFY(iconSizes.contains(QSize(32, 32)));
    QVERIFY(iconSizes.contains(QSize(16, 16)));

    // The status dialog exists as a child of the main dialog from the start and is merely hidden,
    // so its fields can be read without opening it.
    auto* pStatus = dlg.findChild<CQzrStatusDlg*>();
    QVERIFY(pStatus != nullptr);
    QVERIFY(!pStatus->isVisible());
    auto* pSuspend = Control<QPushButton>(pStatus, "suspend");
    QCOMPARE(pSuspend->text(), QStringLiteral("Suspend"));
    QVERIFY(!pSuspend->isChecked());
    // The refresh runs from creation, so the fields are filled within a period or two.
    for (const char* szField : {"sessions", "sentCommands", "largeCommands", "deliveries",
                                "deliverers", "busyDeliverers"})
        QTRY_COMPARE_WITH_TIMEOUT(Control<QLineEdit>(pStatus, szField)->text(), QStringLiteral("0"),
                                  10000);
}

void CDemoDialogTest::OtherProtocolsDisableQzrFeatures() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    // The controls that follow the protocol choice. optStartSession is left out because it stays
    // disabled under QZR as well, and is checked on its own below.
    const char* const features[] = {"qzrStatus", "optDelAfterError", "optNoResend", "optUniqueCmd",
                                    "optBroadcast"};
    // One option gets ticked and another stays unticked, so that both states are seen to survive
    // being disabled and enabled again.
    auto* pNoResend = Control<QCheckBox>(&dlg, "optNoResend");
    auto* pBroadcast = Control<QCheckBox>(&dlg, "optBroadcast");
    QTest::mouseClick(pNoResend, Qt::LeftButton);
    QVERIFY(pNoResend->isChecked());

    // Each pass ends back on QZR, so the second protocol also starts from enabled features and its
    // disabling is really observed.
    for (const char* szOther : {"protocolTcp", "protocolUdp"}) {
        QTest::mouseClick(Control<QRadioButton>(&dlg, szOther), Qt::LeftButton);
        QVERIFY(Control<QRadioButton>(&dlg, szOther)->isChecked());
        for (const char* szFeature : features)
            QVERIFY2(!Control<QAbstractButton>(&dlg, szFeature)->isEnabled(), szFeature);
        QVERIFY(!Control<QCheckBox>(&dlg, "optStartSession")->isEnabled());
        QVERIFY(pNoResend->isChecked());
        QVERIFY(!pBroadcast->isChecked());

        QTest::mouseClick(Control<QRadioButton>(&dlg, "protocolQzr"), Qt::LeftButton);
        for (const char* szFeature : features)
            QVERIFY2(Control<QAbstractButton>(&dlg, szFeature)->isEnabled(), szFeature);
        QVERIFY(!Control<QCheckBox>(&dlg, "optStartSession")->isEnabled());
        QVERIFY(pNoResend->isChecked());
        QVERIFY(!pBroadcast->isChecked());
    }
}

void CDemoDialogTest::TabOrderIsTemplateOrder() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    // The tab stops in focus-chain order; the address entry's field counts as the entry.
    QStringList order;
    // The focus chain is a ring that runs through the dialog itself, so the walk starts after the
    // dialog and ends on reaching it again. The dialog need not be shown for this.
    for (QWidget* pWidget = dlg.nextInFocusChain(); pWidget != &dlg;
         pWidget = pWidget->nextInFocusChain()) {
        // The chain also holds widgets that Tab does not stop at; those without the TabFocus bit
        // are passed over.
        if ((pWidget->focusPolicy() & Qt::TabFocus) == 0)
            continue;
        // A tab stop without a name is reported under its parent's name, which is how the fields
        // inside the address entry come out as "sendTo".
        QString strName = pWidget->objectName();
        if (strName.isEmpty())
            strName = pWidget->parentWidget()->objectName();
        // Neighbours with the same name collapse into one, so the fields of the entry add "sendTo"
        // once. Only neighbours do: if another control came between two fields, "sendTo" would
        // appear twice and the comparison would fail.
        if (order.isEmpty() || order.constLast() != strName)
            order << strName;
    }
    const QStringList expected = {"textToSend",  "receivedText", "log",          "protocolQzr",
                                  "protocolTcp", "protocolUdp",  "qzrStatus",    "optDelAfterError",
                                  "optNoResend", "optUniqueCmd", "optBroadcast", "optStartSession",
                                  "sendTo",      "sendText",     "sendFile"};
    QCOMPARE(order, expected);
}

void CDemoDialogTest::EnterEndsTheDialogOutsideThePanes() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    dlg.activateWindow();
    // The keys below go to QApplication::focusWidget(), which is null as long as no window of the
    // program is active.
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    // The three text panes must keep Return for themselves; if one let it through to the dialog,
    // the dialog would close.
    for (const char* szPane : {"textToSend", "receivedText", "log"}) {
        Control<QWidget>(&dlg, szPane)->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY2(dlg.isVisible(), szPane);
    }
    // A focused push button is clicked by Enter: the text is sent, the dialog stays.
    Control<QWidget>(&dlg, "sendText")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    // The send goes on after the key press has returned, so its result is awaited here, before the
    // dialog is closed below.
    QTRY_VERIFY_WITH_TIMEOUT(
        FindLogLine(LogLines(&dlg), QStringLiteral("QZR> Delivered text to 127.0.0.1")) >= 0,
        20000);

    // A radio button has no use for Return, so the key reaches the dialog and accepts it. This
    // comes last because it ends the dialog.
    Control<QWidget>(&dlg, "protocolTcp")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!dlg.isVisible());
    // QCOMPARE wants both sides of one type: result() is an int and Accepted an enumerator, hence
    // the conversion.
    QCOMPARE(dlg.result(), int{QDialog::Accepted});
}

void CDemoDialogTest::AboutFromF1AndContextMenu() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    // Counted over both ways of opening the box, so the second part expects 2 and not 1.
    int nAboutBoxes = 0;
    // Closes the About box once it runs, after checking what it shows.
    const std::function<void()> closeAbout = [&] {
        auto* pAbout = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        // Polls by arming itself again every 20 ms until the box is the active modal widget. It is
        // a std::function so that the lambda can refer to itself by name.
        if (pAbout == nullptr) {
            QTimer::singleShot(20, closeAbout);
            return;
        }
        // A box with another title is closed as well but not counted, so a wrong title shows up as
        // a failed count and not as a test that hangs.
        if (pAbout->windowTitle() == QStringLiteral("About QZRDemo"))
            ++nAboutBoxes;
        pAbout->reject();
    };

    // Armed before the key press, because the box runs modally inside it: keyClick returns only
    // once the timer has closed the box, and the count can then be compared at once.
    QTimer::singleShot(20, closeAbout);
    QTest::keyClick(&dlg, Qt::Key_F1);
    QCOMPARE(nAboutBoxes, 1);

    // Picks the About item, the menu's last, once the menu is up.
    const std::function<void()> chooseAbout = [&] {
        auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (pMenu == nullptr || pMenu->actions().isEmpty()) {
            QTimer::singleShot(20, chooseAbout);
            return;
        }
        // The item is fetched before the menu is closed, and triggered afterwards, so that the
        // modal box does not open underneath a popup that is still up.
        QAction* pItem = pMenu->actions().constLast();
        pMenu->close();
        // The text is compared with its mnemonic "&", as text() returns it. With any other item
        // last, nothing is triggered and the count stays at 1.
        if (pItem->text() == QStringLiteral("&About QZRDemo..."))
            pItem->trigger();
    };
    QTimer::singleShot(20, chooseAbout);
    // Both helpers keep polling until their window appears, so the delays of 20 and 40 ms need not
    // match the time the menu takes.
    QTimer::singleShot(40, closeAbout);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10),
                                dlg.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&dlg, &menuEvent);
    QTRY_COMPARE_WITH_TIMEOUT(nAboutBoxes, 2, 10000);
}

namespace {
// The entry's four fields as text, joined by dots.
QString FieldTexts(const CIpAddressEdit& edit) {
    QStringList texts;
    // findChildren lists children in the order of the parent's child list. These tests count on
    // that being the fields from left to right, here and wherever a field is picked by index.
    for (const QLineEdit* pField : edit.findChildren<QLineEdit*>())
        texts << pField->text();
    return texts.join(QLatin1Char('.'));
}

// Indexes of the fields shown in red, as "0,3".
QString RedFields(const CIpAddressEdit& edit) {
    QStringList red;
    const QList<QLineEdit*> fields = edit.findChildren<QLineEdit*>();
    for (int i = 0; i < fields.size(); ++i) {
        // Red is recognized as a text colour that differs from the entry's own, so the check does
        // not depend on the exact shade.
        if (fields[i]->palette().color(QPalette::Text) != edit.palette().color(QPalette::Text))
            red << QString::number(i);
    }
    return red.join(QLatin1Char(','));
}

// A shown entry with empty fields and the focus in its first field.
void StartEntry(CIpAddressEdit* pEdit) {
    pEdit->show();
    pEdit->activateWindow();
    // A failing QVERIFY returns from this helper alone. Callers therefore ask
    // QTest::currentTestFailed() and stop themselves.
    QVERIFY(QTest::qWaitForWindowActive(pEdit));
    for (QLineEdit* pField : pEdit->findChildren<QLineEdit*>())
        pField->clear();
    pEdit->setFocus();
}
}  // namespace

// Each row gives the keys typed, the field texts expected afterwards, the index of the red field
// or nothing, and the address read. The address stays empty in rows with a red field, as it is not
// compared there.
void CDemoDialogTest::AddressEntry_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("red");
    QTest::addColumn<QString>("address");  // what it reads as when valid
    QTest::newRow("dotted") << "192.168.1.7"
                            << "192.168.1.7"
                            << ""
                            << "192.168.1.7";
    // Without a dot typed, the focus moves on after 100, 200 and 254, each a full three digits
    // within range, and the last 1 lands in the fourth field.
    QTest::newRow("three digits move on") << "1002002541"
                                          << "100.200.254.1"
                                          << ""
                                          << "100.200.254.1";
    // Each dot moves on even from an empty field. The texts 10, "", "" and "" join to "10...", and
    // the blanks count as 0.
    QTest::newRow("blank fields read 0") << "10..."
                                         << "10..."
                                         << ""
                                         << "10.0.0.0";
    // Kept as typed, in red, instead of cut; a third digit above 255 does not move on.
    QTest::newRow("above 255") << "256.1.2.3"
                               << "256.1.2.3"
                               << "0"
                               << "";
    QTest::newRow("999 stays") << "999"
                               << "999..."
                               << "0"
                               << "";
    // The 01 in the second field, index 1, is marked although its value would be in range: the
    // leading zero alone makes it invalid.
    QTest::newRow("leading zero") << "1.01.2.3"
                                  << "1.01.2.3"
                                  << "1"
                                  << "";
}

void CDemoDialogTest::AddressEntry() {
    QFETCH(QString, typed);
    QFETCH(QString, fields);
    QFETCH(QString, red);
    QFETCH(QString, address);
    CIpAddressEdit edit;
    StartEntry(&edit);
    if (QTest::currentTestFailed())
        return;
    // Each key goes where the focus is, since the entry moves it between fields.
    for (const QChar ch : typed)
        QTest::keyClick(QApplication::focusWidget(), ch.toLatin1());
    QCOMPARE(FieldTexts(edit), fields);
    QCOMPARE(RedFields(edit), red);
    // Validity and colour must agree in both directions: a valid entry has no red field and an
    // invalid one has some.
    QCOMPARE(edit.IsValid(), red.isEmpty());
    if (red.isEmpty()) {
        QCOMPARE(QString::fromStdString(AddressText(edit.GetAddress())), address);
        return;
    }
    // Putting the field right makes the address valid.
    QLineEdit* pRed = edit.findChildren<QLineEdit*>()[red.toInt()];
    pRed->clear();
    QTest::keyClicks(pRed, QStringLiteral("25"));
    QVERIFY(edit.IsValid());
    QCOMPARE(RedFields(edit), QString());
}

void CDemoDialogTest::PastedAddress_data() {
    QTest::addColumn<QString>("pasted");
    // Index of the field that has the focus when the text is pasted, counted from 0.
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("red");
    QTest::newRow("whole address") << "10.78.0.2" << 0 << "10.78.0.2"
                                   << "";
    QTest::newRow("with blanks around it") << " 10.78.0.2\n"
                                           << 0 << "10.78.0.2"
                                           << "";
    // Four parts replace the whole address whichever field receives them; they do not start at
    // index 2 and run off the end.
    QTest::newRow("whole address into a later field") << "10.78.0.2" << 2 << "10.78.0.2"
                                                      << "";
    // Fewer than four parts fill from the receiving field on: 7 and 8 go to indexes 2 and 3, while
    // 1 and 2 stay.
    QTest::newRow("a part from its field on") << "7.8" << 2 << "1.2.7.8"
                                              << "";
    QTest::newRow("a part above 255 stays") << "10.78.0.999" << 0 << "10.78.0.999"
                                            << "3";
    QTest::newRow("too many parts change nothing") << "1.2.3.4.5" << 0 << "1.2.3.4"
                                                   << "";
    QTest::newRow("letters change nothing") << "ten.one" << 1 << "1.2.3.4"
                                            << "";
}

// Pasted with Ctrl+V into one field, as a user pastes a copied address.
void CDemoDialogTest::PastedAddress() {
    QFETCH(QString, pasted);
    QFETCH(int, field);
    QFETCH(QString, fields);
    QFETCH(QString, red);
    CIpAddressEdit edit;
    StartEntry(&edit);
    if (QTest::currentTestFailed())
        return;
    // Four different parts, so that the expected texts show exactly which fields the paste
    // replaced and which it left.
    edit.SetAddress(NetAddress(1, 2, 3, 4));
    QLineEdit* pField = edit.findChildren<QLineEdit*>()[field];
    pField->setFocus();
    // With the old part selected, an ordinary paste would overwrite it. The rows that change
    // nothing thus show that the paste was refused and the selection kept.
    pField->selectAll();
    QApplication::clipboard()->setText(pasted);
    QTest::keyClick(pField, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(FieldTexts(edit), fields);
    QCOMPARE(RedFields(edit), red);
}

// Nothing is sent to an address with a part above 255; the focus goes to that part.
void CDemoDialogTest::AnInvalidAddressSendsNothing() {
    CPathDialogs dialogs;
    CQzrDemoDlg dlg(nullptr, &dialogs);
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    auto* pEntry = Control<CIpAddressEdit>(&dlg, "sendTo");
    QLineEdit* pThird = pEntry->findChildren<QLineEdit*>()[2];
    pThird->setFocus();
    pThird->selectAll();
    QTest::keyClicks(pThird, QStringLiteral("300"));
    QVERIFY(!pEntry->IsValid());
    for (const char* szButton : {"sendText", "sendFile"}) {
        // The focus is put on the button first, so finding it on the third field afterwards proves
        // that the refused click moved it there.
        Control<QPushButton>(&dlg, szButton)->setFocus();
        QTest::mouseClick(Control<QPushButton>(&dlg, szButton), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), pThird);
    }
    // A send could log from another thread some time after the click, so the log is given half a
    // second before it is taken to be empty.
    QTest::qWait(500);
    QVERIFY(LogLines(&dlg).isEmpty());
}

QTEST_MAIN(CDemoDialogTest)
#include "demo_dialog_test.moc"
