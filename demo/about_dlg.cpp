#include "demo/about_dlg.h"

#include "demo/app_icon.h"
#include "demo/dialog_units.h"
#include "ui_about_dlg.h"

CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent), ui(std::make_unique<Ui::CAboutDlg>()) {
    ui->setupUi(this);
    CDialogUnits::Apply(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // An icon control takes the size of its icon, whatever the template says.
    ui->icon->setPixmap(AppIconPixmap());
    ui->icon->resize(ui->icon->pixmap().size());
    connect(ui->ok, &QPushButton::clicked, this, &CAboutDlg::accept);
}

CAboutDlg::~CAboutDlg() = default;
