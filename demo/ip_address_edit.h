#pragma once
// An IPv4 address entry: four fields of 0 to 255 in one frame. A blank field reads as 0. Typing
// a dot, or a third digit, moves on to the next field; Backspace in an empty field and the arrow
// keys at a field's edge move between fields. The whole entry is one tab stop. UI thread only.

#include <QFrame>
#include <array>

#include "qzr/foundation/net_address.h"

class QLineEdit;

class CIpAddressEdit : public QFrame {
public:
    explicit CIpAddressEdit(QWidget* pParent = nullptr);

    void SetAddress(NetAddress addr);
    // The four fields, first field first.
    NetAddress GetAddress() const;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    static constexpr int FIELDS = 4;

    int FieldIndex(QObject* pObject) const;
    void FocusField(int nIndex, bool bAtEnd);
    void OnTextEdited(int nIndex);

    std::array<QLineEdit*, FIELDS> m_fields{};
};
