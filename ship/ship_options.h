// The command line of tqxload-ship. Parsing never exits and never prints; a problem comes back
// as text (exit status 64).
#pragma once
#include "tqx_config.h"

#include <QString>
#include <QStringList>

namespace tqx::ship {

using tqx::kExitUsage;

struct ShipOptions {
    QString logPath; // empty: the load log tqxload-cli writes by default
    QString conninfo;
    bool follow = false;
    bool check = false; // only connect, and create or upgrade the tables
    int batchLines = 500;
    bool help = false;
    bool version = false;
};

struct ParsedShipLine {
    ShipOptions options;
    QString error;
};

ParsedShipLine parseShipLine(const QStringList& arguments);
QString shipHelpText();

} // namespace tqx::ship
