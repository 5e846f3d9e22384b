#include "demo/qzr_demo_app.h"

#include <memory>

#include "demo/qzr_demo_dlg.h"

CQzrDemoApp::CQzrDemoApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The templates place controls for the classic three-dimensional look: group box captions
    // on the frame line, sunken panes.
    setStyle(QStringLiteral("Windows"));
}

bool CQzrDemoApp::InitInstance() {
    auto pDlg = std::make_unique<CQzrDemoDlg>();
    pDlg->exec();
    pDlg.reset();
    return false;
}
