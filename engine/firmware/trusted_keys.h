// The release keys a load trusts: public key files in minisign's format, from the site folder
// (every *.pub in it) and from files a front end names (--trusted-key, TrustedKey=).
//
// The policy fails closed: with a key gone, a policy of one key would turn into no policy at
// all. So each of these refuses the whole set, saying which file or folder and how to mend
// it: a key file that cannot be read; a key file that others may write, or its group unless
// that is root's; a key file lying under a folder (any, up to the root) that others may write,
// root's sticky folders aside; a site folder that exists but cannot be listed, or is not a
// folder; two different keys under one id. Rights are judged on the file opened, not on its
// name before opening.
#pragma once

#include "firmware/minisign_signature.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tqx {

struct TrustedKey {
    MinisignKey key;
    QString source; // the file it came from
};

class TrustedKeys {
public:
    bool isEmpty() const { return keys_.isEmpty(); }
    const TrustedKey* find(quint64 id) const;
    // "F90762B1FAD9C4EE, 0C5A..." in the order added.
    QString idList() const;

    // Each returns the problem in words, or empty when the key(s) were added.
    QString addKeyFile(const QString& path);
    // Every *.pub file in folder; a folder that is not there holds no keys, one that cannot be
    // listed is a problem.
    QString addFolder(const QString& folder);

private:
    QList<TrustedKey> keys_;
};

struct TrustedKeysLoad {
    TrustedKeys keys;
    QString error; // what to tell; empty when every key was read
};

// The site folder's keys, then those of keyFiles.
TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles, const QString& siteFolder);
// The same with the site folder of this installation.
TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles);

} // namespace tqx
