#pragma once
// Dialog units: the dialog templates give positions in units of a quarter of the dialog font's
// average character width and an eighth of its height, so that a window keeps its proportions
// whatever font and resolution it meets.

#include <QRect>
#include <QSize>

class QFont;
class QWidget;

class CDialogUnits {
public:
    // Base units of the given font: the average width of "A".."Z" "a".."z", rounded as the
    // templates' own system rounds it, and the font's height. Any thread.
    explicit CDialogUnits(const QFont& font);

    int BaseX() const { return m_nBaseX; }
    int BaseY() const { return m_nBaseY; }
    QRect ToPixels(const QRect& rcUnits) const;
    QSize ToPixels(const QSize& sizeUnits) const;

    // pDialog comes from a template whose geometries are in dialog units: moves each child
    // widget to its place in pixels and fixes the dialog's size. Uses pDialog's font. UI thread.
    static void Apply(QWidget* pDialog);

private:
    int m_nBaseX;
    int m_nBaseY;
};
