// TSetupForm: the "Setup" dialog for the port (COM1 to COM4) and the baud rate. It reads
// PortNumber and BaudRate when built and changes them only on OK; writing the settings
// file afterwards is the opener's job. Build a new one for every opening.
#pragma once

#include <QDialog>

class QPushButton;

namespace tqx {

class TRadioGroup;

class TSetupForm : public QDialog {
    Q_OBJECT
public:
    explicit TSetupForm(QWidget* parent = nullptr);

    TRadioGroup* rgPort = nullptr;
    TRadioGroup* rgBaudRate = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnHelp = nullptr;

    // The selection a port number or a baud rate shows, and what a selection stores.
    static int portIndexFor(qint32 portNumber);
    static int baudIndexFor(qint32 baudRate);
    static qint32 portNumberFor(int index);
    static qint32 baudRateFor(int index, qint32 current);

private:
    void FormCreate();
    void btnOKClick();
    void btnHelpClick();
};

} // namespace tqx
