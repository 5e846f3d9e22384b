#pragma once
// The application object: runs the main dialog modally, and the program ends when the dialog
// has closed and shut its transports down. Exactly one exists, on the main thread.

#include <QApplication>

class CQzrDemoApp : public QApplication {
    Q_OBJECT

public:
    CQzrDemoApp(int& argc, char** argv);

    // Runs the main dialog to its end and destroys it. Returns false: the program has nothing
    // more to do once the dialog is gone.
    bool InitInstance();
};
