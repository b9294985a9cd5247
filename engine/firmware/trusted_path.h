// Trust in a key is trust in whoever may change it: a trusted key file, and every folder on
// the way to it from the root, must belong to root or to the user running the program and be
// writable by nobody else (ssh's strict modes). A root-owned sticky folder such as /tmp may be
// writable by all, as only an entry's owner may replace that entry there. Links are followed,
// and every folder a link leads through is held to the same rule.
#pragma once

#include <QByteArray>
#include <QString>
#include <sys/stat.h>
#include <sys/types.h>

namespace tqx {

struct TrustedPathWalk {
    int systemError = 0; // errno of a step that could not be looked at (ENOENT: not there)
    QString problem;     // who else may change it, with the mend; empty when none
    struct stat last {}; // the file or folder at the end, links followed
    QByteArray resolved; // its path with every link resolved

    bool trusted() const { return systemError == 0 && problem.isEmpty(); }
};

// Walks path (8-bit name; a relative one from the working folder) step by step, judging each
// folder and the end for a process running as user.
TrustedPathWalk walkTrustedPath(const QByteArray& path, uid_t user);
TrustedPathWalk walkTrustedPath(const QByteArray& path);

} // namespace tqx
