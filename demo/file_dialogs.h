#pragma once
// Where the main dialog and the receivers ask the user for a file: the file to send and the path
// to save a received file to. The program shows the toolkit's file dialogs (CQtFileDialogs);
// tests put in paths of their own, so that files travel without a modal dialog.

#include <cstddef>
#include <string>

class CFileDialogs {
public:
    virtual ~CFileDialogs() = default;

    // An existing file to send, as a path in the file system's encoding; empty when the user
    // cancels. UI thread only.
    virtual std::string GetOpenFile() = 0;
    // A path to write a received file to, asked for under strTitle (UTF-8), which says what is
    // to be saved; empty when the user declines or when the window has gone. Blocks the calling
    // thread until answered, while other callers may ask at the same time. Deliverer threads,
    // never the UI thread.
    virtual std::string GetSaveFile(const std::string& strTitle) = 0;
    // Received files whose paths are being asked for at this moment: closing the program now
    // would discard them. UI thread only.
    virtual size_t PendingSaves() const = 0;
};
