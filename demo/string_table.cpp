/*
 * Maps each StringId to its text; a value without a case yields a null QString.
 */
#include "demo/string_table.h"

QString LoadResourceString(StringId nId) {
    switch (nId) {
        case IDS_ABOUTBOX:
            return QStringLiteral("&About QZRDemo...");
        case IDS_SUSPEND:
            return QStringLiteral("Suspend");
        case IDS_RESUME:
            return QStringLiteral("Resume");
    }
    return QString();
}
