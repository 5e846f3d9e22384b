/*
 * Runs the dialog until it closes, then exits with code 0.
 */
#include "demo/qzr_demo_app.h"

int main(int argc, char** argv) {
    CQzrDemoApp app(argc, argv);
    app.InitInstance();
    return 0;
}
