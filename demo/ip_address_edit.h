#pragma once
// An IPv4 address entry: four fields of 0 to 255 in one frame. A blank field reads as 0. Typing
// a dot, or a third digit, moves on to the next field; Backspace in an empty field and the arrow
// keys at a field's edge move between fields. A pasted (or dropped) dotted address fills the
// fields: a whole one all four, a part of one the fields from where it went in. A field that
// holds no value from 0 to 255 (above 255, or with a leading zero) keeps what was typed and
// turns red, and the address is not valid until it is put right. The whole entry is one tab
// stop. UI thread only.

#include <QFrame>
#include <array>

#include "qzr/foundation/net_address.h"

class QLineEdit;

class CIpAddressEdit : public QFrame {
public:
    explicit CIpAddressEdit(QWidget* pParent = nullptr);

    void SetAddress(NetAddress addr);
    // The four fields, first field first; a field that is not valid reads as 0.
    NetAddress GetAddress() const;
    // Whether every field is blank or holds a value from 0 to 255.
    bool IsValid() const;
    // Puts the focus on the first field that is not valid, if any.
    void FocusInvalidField();

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    static constexpr int FIELDS = 4;

    int FieldIndex(QObject* pObject) const;
    void FocusField(int nIndex, bool bAtEnd);
    void OnTextEdited(int nIndex);
    // Spreads a pasted dotted text over the fields; false (nothing changed) when it has more
    // parts than there are fields from where it went in.
    bool Distribute(int nIndex, const QString& strText);
    static bool IsValidPart(const QString& strPart);
    // Colours a field by whether it is valid.
    void ShowValidity(int nIndex);

    std::array<QLineEdit*, FIELDS> m_fields{};
};
