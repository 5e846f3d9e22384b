#pragma once
// The program's string table: texts that the code picks at run time rather than a template.

#include <QString>

enum StringId {
    IDS_ABOUTBOX = 101,  // the About item
    IDS_SUSPEND = 103,   // caption of the status window's button while the engine runs
    IDS_RESUME = 104,    // ... and while it is suspended
};

// The text of a string resource. Any thread.
QString LoadResourceString(StringId nId);
