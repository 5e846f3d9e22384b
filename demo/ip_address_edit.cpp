/*
 * Makes four line edits act as one address entry. Key presses meet eventFilter first, which turns
 * dots, spaces and edge keys into focus moves; edits that get through reach OnTextEdited, which
 * passes dotted text to Distribute and otherwise colours the field and may move on. IsValidPart is
 * the shared rule behind the colour, the address read out and the search for an invalid field.
 */
#include "demo/ip_address_edit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

CIpAddressEdit::CIpAddressEdit(QWidget* pParent) : QFrame(pParent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);

    auto* pLayout = new QHBoxLayout(this);
    pLayout->setContentsMargins(2, 0, 2, 0);
    pLayout->setSpacing(0);
    // Up to three digits, judged by ShowValidity, or a pasted text with dots, which
    // OnTextEdited spreads over the fields. Nothing else goes in.
    auto* pValidator = new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,3}|[0-9\\s]*\\.[0-9.\\s]*")), this);
    for (int i = 0; i < FIELDS; ++i) {
        if (i > 0) {
            auto* pDot = new QLabel(QStringLiteral("."), this);
            pDot->setBackgroundRole(QPalette::Base);
            pLayout->addWidget(pDot);
        }
        auto* pField = new QLineEdit(this);
        pField->setFrame(false);
        pField->setAlignment(Qt::AlignCenter);
        pField->setValidator(pValidator);
        // Tab stops at the first field; the others get the focus by click or through FocusField.
        pField->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        pField->installEventFilter(this);
        // textEdited reports user edits and not setText, so SetAddress and Distribute do not come
        // back through this handler and must call ShowValidity themselves.
        connect(pField, &QLineEdit::textEdited, this, [this, i] { OnTextEdited(i); });
        pLayout->addWidget(pField, 1);
        m_fields[static_cast<size_t>(i)] = pField;
    }
    setFocusProxy(m_fields[0]);
}

void CIpAddressEdit::SetAddress(NetAddress addr) {
    for (int i = 0; i < FIELDS; ++i) {
        m_fields[static_cast<size_t>(i)]->setText(
            QString::number(addr.m_bytes[static_cast<size_t>(i)]));
        ShowValidity(i);
    }
}

NetAddress CIpAddressEdit::GetAddress() const {
    NetAddress addr;
    for (size_t i = 0; i < FIELDS; ++i) {
        const QString strPart = m_fields[i]->text();
        // The range check comes before the cast, so 256 reads as 0 because it is invalid, not
        // because it wrapped.
        addr.m_bytes[i] = IsValidPart(strPart) ? static_cast<uint8_t>(strPart.toUInt()) : 0;
    }
    return addr;
}

bool CIpAddressEdit::IsValidPart(const QString& strPart) {
    // The optional group lets a blank through, which toUInt reads as 0. "007" fails the pattern;
    // "256" passes it and fails the range.
    static const QRegularExpression number(QStringLiteral("^(0|[1-9][0-9]{0,2})?$"));
    return number.match(strPart).hasMatch() && strPart.toUInt() <= 255;
}

bool CIpAddressEdit::IsValid() const {
    for (const QLineEdit* pField : m_fields) {
        if (!IsValidPart(pField->text()))
            return false;
    }
    return true;
}

void CIpAddressEdit::FocusInvalidField() {
    for (int i = 0; i < FIELDS; ++i) {
        if (!IsValidPart(m_fields[static_cast<size_t>(i)]->text())) {
            FocusField(i, true);
            return;
        }
    }
}

void CIpAddressEdit::ShowValidity(int nIndex) {
    QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    const bool bValid = IsValidPart(pField->text());
    // Starting from the entry's own palette each time removes the red once the field is valid
    // again.
    QPalette palette = this->palette();
    if (!bValid) {
        palette.setColor(QPalette::Base, QColor(255, 210, 210));
        palette.setColor(QPalette::Text, QColor(192, 0, 0));
    }
    pField->setPalette(palette);
    pField->setToolTip(bValid ? QString() : QStringLiteral("A value from 0 to 255"));
}

// Gives -1 for an object not yet stored in m_fields, which happens during construction because the
// filter is installed before the field is stored.
int CIpAddressEdit::FieldIndex(QObject* pObject) const {
    for (int i = 0; i < FIELDS; ++i) {
        if (m_fields[static_cast<size_t>(i)] == pObject)
            return i;
    }
    return -1;
}

void CIpAddressEdit::FocusField(int nIndex, bool bAtEnd) {
    // Callers pass nIndex - 1 or nIndex + 1 unchecked; at either end of the entry the focus simply
    // stays put.
    if (nIndex < 0 || nIndex >= FIELDS)
        return;
    QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    pField->setFocus(Qt::OtherFocusReason);
    // Coming back from the right puts the cursor at the end; moving forward selects the text, so
    // typing replaces it.
    if (bAtEnd)
        pField->end(false);
    else
        pField->selectAll();
}

void CIpAddressEdit::OnTextEdited(int nIndex) {
    QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    const QString strText = pField->text();
    // Typed dots are swallowed by eventFilter, so a dot here comes from inserted text such as a
    // paste.
    if (strText.contains(QLatin1Char('.'))) {
        if (!Distribute(nIndex, strText)) {
            pField->undo();
            QApplication::beep();
        }
        return;
    }
    ShowValidity(nIndex);
    if (!IsValidPart(strText))
        QApplication::beep();
    else if (strText.size() == 3 && pField->cursorPosition() == 3)
        FocusField(nIndex + 1, false);
}

bool CIpAddressEdit::Distribute(int nIndex, const QString& strText) {
    QString strDotted = strText;
    strDotted.remove(QRegularExpression(QStringLiteral("\\s")));
    const QStringList parts = strDotted.split(QLatin1Char('.'));
    // A whole address fills the entry wherever it went in.
    const int nFirst = parts.size() == FIELDS ? 0 : nIndex;
    // Checked before a field is touched: "1.2.3" put into the third field needs 2 + 3 = 5 places
    // and is refused whole.
    if (nFirst + parts.size() > FIELDS)
        return false;
    for (int i = 0; i < parts.size(); ++i) {
        m_fields[static_cast<size_t>(nFirst + i)]->setText(parts[i]);
        ShowValidity(nFirst + i);
    }
    FocusField(nFirst + static_cast<int>(parts.size()) - 1, true);
    return true;
}

bool CIpAddressEdit::eventFilter(QObject* pWatched, QEvent* pEvent) {
    const int nIndex = FieldIndex(pWatched);
    if (nIndex < 0 || pEvent->type() != QEvent::KeyPress)
        return QFrame::eventFilter(pWatched, pEvent);
    const auto* pKey = static_cast<QKeyEvent*>(pEvent);
    const QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    // The key is consumed even in a blank field, where the focus does not move, so a second dot in
    // a row does not skip a field.
    if (pKey->text() == QStringLiteral(".") || pKey->text() == QStringLiteral(" ")) {
        if (!pField->text().isEmpty())
            FocusField(nIndex + 1, false);
        return true;
    }
    switch (pKey->key()) {
        case Qt::Key_Backspace:
            // With text selected, Backspace is left to the line edit to delete it.
            if (pField->text().isEmpty() ||
                (pField->cursorPosition() == 0 && !pField->hasSelectedText())) {
                FocusField(nIndex - 1, true);
                return true;
            }
            break;
        case Qt::Key_Left:
            if (pField->cursorPosition() == 0 && !pField->hasSelectedText()) {
                FocusField(nIndex - 1, true);
                return true;
            }
            break;
        case Qt::Key_Right:
            // After selectAll the cursor is at the end, so Right moves on at once.
            if (pField->cursorPosition() == pField->text().size()) {
                FocusField(nIndex + 1, false);
                return true;
            }
            break;
        default:
            break;
    }
    return QFrame::eventFilter(pWatched, pEvent);
}
