// The command line of tqxload-cli: what a run was asked to do, and the help text.
// parseCommandLine() never exits and never prints; a usage problem comes back as text.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace tqx::cli {

struct CliOptions {
    std::optional<qint32> port;          // --port N
    QString device;                      // --device PATH
    std::optional<qint32> baud;          // --baud N
    bool carriageReturnStart = false;    // --cr-start
    qint32 waitLimitSeconds = 0;         // --wait-limit SECONDS; 0: wait as long as it takes
    QString tracePath;                   // --trace PATH; empty: beside the program
    QString settingsPath;                // --settings PATH; empty: TQXLoad.ini beside the program
    QString logPath;                     // --log FILE; empty: loads.jsonl in the trace folder
    QString slot;                        // --slot NAME, recorded in the load log
    QStringList trustedKeys;             // --trusted-key FILE, repeatable
    QString recordId;                    // --record-id UUID; empty: a new one
    QString unitSerial;                  // --unit-serial TEXT, trimmed; empty: none given
    QString unitSerialSource;            // --serial-source: "given" or "scan"; empty: given
    QString serialFromBanner;            // --serial-from-banner REGEX, checked; empty: none
    std::optional<QByteArray> firmware;  // FIRMWARE, as 8-bit file name text
    std::optional<QByteArray> checkFile; // --check FILE: check it, load nothing
    QString release;                     // --release NAME: the product's current release
    QString conninfo;                    // --db CONNINFO, with --release
    bool force = false;                  // --force: load a file the check found problems in
    bool listPorts = false;
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

struct ParsedCommandLine {
    CliOptions options;
    QString error; // empty when the command line is usable
};

ParsedCommandLine parseCommandLine(const QStringList& arguments);

QString helpText();
QString versionText();

} // namespace tqx::cli
