#include "demo/ip_address_edit.h"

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
    // 0 to 255 without leading zeros, or blank.
    auto* pValidator = new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])?")), this);
    for (int i = 0; i < FIELDS; ++i) {
        if (i > 0) {
            auto* pDot = new QLabel(QStringLiteral("."), this);
            pDot->setBackgroundRole(QPalette::Base);
            pLayout->addWidget(pDot);
        }
        auto* pField = new QLineEdit(this);
        pField->setFrame(false);
        pField->setAlignment(Qt::AlignCenter);
        pField->setMaxLength(3);
        pField->setValidator(pValidator);
        pField->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        pField->installEventFilter(this);
        connect(pField, &QLineEdit::textEdited, this, [this, i] { OnTextEdited(i); });
        pLayout->addWidget(pField, 1);
        m_fields[static_cast<size_t>(i)] = pField;
    }
    setFocusProxy(m_fields[0]);
}

void CIpAddressEdit::SetAddress(NetAddress addr) {
    for (size_t i = 0; i < FIELDS; ++i)
        m_fields[i]->setText(QString::number(addr.m_bytes[i]));
}

NetAddress CIpAddressEdit::GetAddress() const {
    NetAddress addr;
    for (size_t i = 0; i < FIELDS; ++i)
        addr.m_bytes[i] = static_cast<uint8_t>(m_fields[i]->text().toUInt());
    return addr;
}

int CIpAddressEdit::FieldIndex(QObject* pObject) const {
    for (int i = 0; i < FIELDS; ++i) {
        if (m_fields[static_cast<size_t>(i)] == pObject)
            return i;
    }
    return -1;
}

void CIpAddressEdit::FocusField(int nIndex, bool bAtEnd) {
    if (nIndex < 0 || nIndex >= FIELDS)
        return;
    QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    pField->setFocus(Qt::OtherFocusReason);
    if (bAtEnd)
        pField->end(false);
    else
        pField->selectAll();
}

void CIpAddressEdit::OnTextEdited(int nIndex) {
    const QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    if (pField->text().size() == 3 && pField->cursorPosition() == 3)
        FocusField(nIndex + 1, false);
}

bool CIpAddressEdit::eventFilter(QObject* pWatched, QEvent* pEvent) {
    const int nIndex = FieldIndex(pWatched);
    if (nIndex < 0 || pEvent->type() != QEvent::KeyPress)
        return QFrame::eventFilter(pWatched, pEvent);
    const auto* pKey = static_cast<QKeyEvent*>(pEvent);
    const QLineEdit* pField = m_fields[static_cast<size_t>(nIndex)];
    if (pKey->text() == QStringLiteral(".") || pKey->text() == QStringLiteral(" ")) {
        if (!pField->text().isEmpty())
            FocusField(nIndex + 1, false);
        return true;
    }
    switch (pKey->key()) {
        case Qt::Key_Backspace:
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
