/*
 * Edits the two globals PortNumber and BaudRate through a pair of radio groups. The constructor
 * builds the controls at fixed pixel positions, widens them if the font needs it, and last calls
 * FormCreate to turn the stored values into selected indexes. OK maps the indexes back and writes
 * both globals before accepting, while Cancel or Escape leaves them untouched. The static mapping
 * functions hold the whole translation between values and indexes, with -1 standing for nothing
 * selected.
 */
#include "setup_form.h"

#include "dialog_font.h"
#include "exception_box.h"
#include "help_window.h"
#include "radio_group.h"
#include "settings/loader_settings.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <exception>

namespace tqx {

TSetupForm::TSetupForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Setup"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // Window-modal, so the help window (which belongs to no window) stays usable meanwhile.
    setWindowModality(Qt::WindowModal);
    setFont(classicDialogFont());
    setFixedSize(352, 162);

    rgPort = new TRadioGroup(QStringLiteral("Port"),
                             {QStringLiteral("COM1"), QStringLiteral("COM2"),
                              QStringLiteral("COM3"), QStringLiteral("COM4")},
                             this);
    rgPort->setGeometry(7, 12, 97, 105);
    rgBaudRate = new TRadioGroup(QStringLiteral("Baud Rate"),
                                 {QStringLiteral("38400 (upgrading from v1.000)"),
                                  QStringLiteral("115200 (upgrading from any other version)")},
                                 this);
    rgBaudRate->setGeometry(111, 12, 234, 105);

    btnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"),
                            this);
    btnOK->setGeometry(54, 128, 75, 25);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                QStringLiteral("Cancel"), this);
    btnCancel->setGeometry(138, 128, 75, 25);
    btnHelp = new QPushButton(style()->standardIcon(QStyle::SP_DialogHelpButton),
                              QStringLiteral("&Help"), this);
    btnHelp->setGeometry(222, 128, 75, 25);

    rgPort->setObjectName(QStringLiteral("rgPort"));
    rgBaudRate->setObjectName(QStringLiteral("rgBaudRate"));
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnHelp->setObjectName(QStringLiteral("btnHelp"));
    setObjectName(QStringLiteral("SetupForm"));

    QWidget::setTabOrder(rgPort, rgBaudRate);
    QWidget::setTabOrder(rgBaudRate, btnOK);
    QWidget::setTabOrder(btnOK, btnCancel);
    QWidget::setTabOrder(btnCancel, btnHelp);

    connect(btnOK, &QPushButton::clicked, this, &TSetupForm::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this,
            &QDialog::reject); // Escape too, as QDialog does
    connect(btnHelp, &QPushButton::clicked, this, &TSetupForm::btnHelpClick);

    // Where the classic face is missing its stand-in may be wider: the baud rate group grows
    // to fit its longest item, the dialog with it, and the buttons stay centred.
    const int besideItems = rgBaudRate->width() - rgBaudRate->insideFrame().width() + 8;
    // The width outside the items is the frame's share plus the 4 pixels placeItems leaves on each
    // side. With a 234-pixel group whose inside is 224, that makes 18, so an item wanting 230
    // needs a group of 248.
    int needed = rgBaudRate->width();
    for (int i = 0; i < rgBaudRate->count(); ++i)
        needed = std::max(needed, rgBaudRate->item(i)->sizeHint().width() + besideItems);
    // Growing from 234 to 248 widens the dialog by 14 and moves each button right by 7, half the
    // growth.
    if (needed > rgBaudRate->width()) {
        const int growth = needed - rgBaudRate->width();
        rgBaudRate->resize(needed, rgBaudRate->height());
        setFixedSize(width() + growth, height());
        for (QPushButton* b : {btnOK, btnCancel, btnHelp})
            b->move(b->x() + growth / 2, b->y());
    }

    // A hidden widget gets its resize event only when shown, so the items are placed here
    // explicitly for the final sizes.
    rgPort->placeItems();
    rgBaudRate->placeItems();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    FormCreate();
}

// Port 1 gives index 0 and port 4 gives 3; 0 or less gives -1, and anything above 4 stops at 3.
// The subtraction is done in 64 bits because the lowest qint32 minus one would overflow.
int TSetupForm::portIndexFor(qint32 portNumber) {
    return static_cast<int>(std::clamp<qint64>(qint64(portNumber) - 1, -1, 3));
}

int TSetupForm::baudIndexFor(qint32 baudRate) {
    if (baudRate == 38400)
        return 0;
    if (baudRate == 115200)
        return 1;
    return -1;
}

// With nothing selected, index -1 becomes port number 0.
qint32 TSetupForm::portNumberFor(int index) {
    return index + 1;
}

// An unlisted rate selects nothing in the group, so OK without a choice hands back the current
// rate: 9600 stays 9600.
qint32 TSetupForm::baudRateFor(int index, qint32 current) {
    switch (index) {
    case 0:
        return 38400;
    case 1:
        return 115200;
    default:
        return current;
    }
}

void TSetupForm::FormCreate() {
    rgPort->setItemIndex(portIndexFor(PortNumber));
    rgBaudRate->setItemIndex(baudIndexFor(BaudRate));
}

// Both values are stored before accept(), so whoever waits on the dialog finds them updated when
// it ends.
void TSetupForm::btnOKClick() {
    PortNumber = portNumberFor(rgPort->itemIndex());
    BaudRate = baudRateFor(rgBaudRate->itemIndex(), BaudRate);
    accept();
}

// An exception must not travel out of a slot into Qt's event loop, so it ends here in a box.
void TSetupForm::btnHelpClick() {
    try {
        ShowHelpTopic(this, QStringLiteral("Help"));
    } catch (const std::exception& e) {
        showExceptionBox(this, QString::fromLocal8Bit(e.what()));
    }
}

} // namespace tqx
