/*
 * Builds the program's pictures from compiled-in XPM data, in two sizes for the icon.
 */
#include "demo/app_icon.h"

#include "demo/resources/icon128_16.xpm"
#include "demo/resources/icon128_32.xpm"

QIcon AppIcon() {
    QIcon icon;
    icon.addPixmap(QPixmap(ICON128_32));
    icon.addPixmap(QPixmap(ICON128_16));
    return icon;
}

QPixmap AppIconPixmap() {
    return QPixmap(ICON128_32);
}
