// tqxload-cli: loads firmware into a TQX520 without a window, through the same engine run
// as tqxload, and tells the outcome in its exit status.
#include "cli_command.h"
#include "standard_output.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    tqx::cli::StandardOutput::ignoreBrokenPipes();
    // Qt's own dispatcher: nothing here needs GLib's main loop, and a load wakes once per
    // batch, where GLib's bookkeeping costs about a tenth of the loader's CPU.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    return tqx::cli::runCommandLine(QCoreApplication::arguments());
}
