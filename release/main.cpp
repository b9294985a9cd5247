// tqxload-release: publishes firmware releases in the central PostgreSQL record, lists them
// and recalls them.
#include "release_command.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    return tqx::release::runReleaseCommand(QCoreApplication::arguments());
}
