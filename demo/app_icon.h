#pragma once
// Icon 128, the program's picture, in 32 x 32 and 16 x 16. UI thread (pixmaps need the
// application object).

#include <QIcon>
#include <QPixmap>

QIcon AppIcon();
// The 32 x 32 picture, as the About box shows it.
QPixmap AppIconPixmap();
