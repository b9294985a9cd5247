// The command line of tqxload-release. Parsing never exits and never prints; a problem comes
// back as text (exit status 64).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tqx::release {

enum class ReleaseAction { None, Publish, List, Recall };

struct ReleaseOptions {
    QString conninfo;
    QStringList trustedKeys; // --trusted-key FILE, repeatable
    ReleaseAction action = ReleaseAction::None;
    QByteArray file;   // publish FILE, as 8-bit file name text
    QString product;   // list --product NAME, recall NAME
    qint64 number = 0; // recall NAME N
    QString reason;    // recall --reason TEXT
    bool check = false;
    bool help = false;
    bool version = false;
};

struct ParsedReleaseLine {
    ReleaseOptions options;
    QString error;
};

ParsedReleaseLine parseReleaseLine(const QStringList& arguments);
QString releaseHelpText();

} // namespace tqx::release
