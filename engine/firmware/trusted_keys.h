// The release keys a load trusts: public key files in minisign's format, from the site folder
// (every *.pub in it) and from files a front end names (--trusted-key, TrustedKey=).
//
// The policy fails closed: with a key gone, a policy of one key would turn into no policy at
// all. So each of these refuses the whole set, saying which file or folder and how to mend
// it: a key file that cannot be read; a key file or site folder that someone other than root
// and the running user may change, through its own owner and mode or any folder on its way
// (firmware/trusted_path.h); a site folder that exists but cannot be listed, or is not a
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

    bool operator==(const TrustedKey&) const = default;
};

class TrustedKeys {
public:
    bool isEmpty() const { return keys_.isEmpty(); }
    // The same keys from the same files.
    bool operator==(const TrustedKeys& other) const { return keys_ == other.keys_; }
    const TrustedKey* find(quint64 id) const;
    // "F90762B1FAD9C4EE, 0C5A..." in the order added.
    QString idList() const;

    // Each returns the problem in words, or empty when the key(s) were added.
    QString addKeyFile(const QString& path);
    // Every *.pub file in folder; a folder that is not there holds no keys, one that cannot be
    // listed is a problem.
    QString addFolder(const QString& folder);

    // What the person should know though nothing is wrong: a site folder without a key.
    const QString& notice() const { return notice_; }

private:
    QList<TrustedKey> keys_;
    QString notice_;
};

struct TrustedKeysLoad {
    TrustedKeys keys;
    QString error;  // what to tell; empty when every key was read
    QString notice; // with no key at all: a site folder that holds none, said so
};

// The site folder's keys, then those of keyFiles.
TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles, const QString& siteFolder);
// The same with the site folder of this installation.
TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles);

} // namespace tqx
