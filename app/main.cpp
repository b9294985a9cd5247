// tqxload: the TQX520 firmware load utility's window program.
#include "exception_box.h"
#include "main_form.h"
#include "timer_resolution.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    tqx::requestFineTimerResolution();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(tqx::kApplicationTitle));
    // The main window ends the program itself, also while the help window stays open.
    QApplication::setQuitOnLastWindowClosed(false);

    int exitCode = 0;
    {
        tqx::TMainForm MainForm;
        MainForm.show();
        exitCode = QApplication::exec();
    }

    tqx::releaseFineTimerResolution();
    return exitCode;
}
