// tqxload-ship: sends a load log's records to the central PostgreSQL record, once or for as
// long as it runs.
#include "ship_command.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    return tqx::ship::runShipCommand(QCoreApplication::arguments());
}
