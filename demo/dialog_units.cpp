/*
 * Scales template units to pixels by two base values measured from a font. Apply does this in
 * place for a dialog and its direct children. It reads the current geometries as units, so it must
 * run once per dialog, after the template has set them; a second run would scale pixels again.
 */
#include "demo/dialog_units.h"

#include <QFontMetrics>
#include <QWidget>

namespace {
// n * nNumerator / nDenominator rounded half away from zero, for the non-negative values of a
// template.
int MulDiv(int n, int nNumerator, int nDenominator) {
    // The wider type keeps the product from overflowing int.
    const long long nProduct = static_cast<long long>(n) * nNumerator;
    const long long nHalf = nDenominator / 2;
    return static_cast<int>(nProduct >= 0 ? (nProduct + nHalf) / nDenominator
                                          : (nProduct - nHalf) / nDenominator);
}
}  // namespace

CDialogUnits::CDialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int nWidth52 = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halves the width of a letter pair, rounding up: 390 / 26 is 15, and (15 + 1) / 2 gives 8.
    m_nBaseX = (nWidth52 / 26 + 1) / 2;
    m_nBaseY = metrics.height();
}

QRect CDialogUnits::ToPixels(const QRect& rcUnits) const {
    return QRect(MulDiv(rcUnits.x(), m_nBaseX, 4), MulDiv(rcUnits.y(), m_nBaseY, 8),
                 MulDiv(rcUnits.width(), m_nBaseX, 4), MulDiv(rcUnits.height(), m_nBaseY, 8));
}

QSize CDialogUnits::ToPixels(const QSize& sizeUnits) const {
    return QSize(MulDiv(sizeUnits.width(), m_nBaseX, 4), MulDiv(sizeUnits.height(), m_nBaseY, 8));
}

void CDialogUnits::Apply(QWidget* pDialog) {
    const CDialogUnits units(pDialog->font());
    const QSize sizeUnits = pDialog->size();
    const QList<QWidget*> children = pDialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* pChild : children) {
        if (!pChild->isWindow())
            pChild->setGeometry(units.ToPixels(pChild->geometry()));
    }
    pDialog->setFixedSize(units.ToPixels(sizeUnits));
}
