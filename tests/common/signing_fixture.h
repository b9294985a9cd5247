// The signature tests' common set-up over the real minisign program: the release key a bench
// trusts and another key, made in a folder of the test's own; firmware written and signed by
// the key a table row names; trusted keys laid out as the strict modes want them (owned by the
// user running the test, writable by nobody else).
#pragma once

#include "minisign_tool.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace minisign_tool {

class SigningFixture {
public:
    // Makes both keys in `folder` (release.pub/.key, other.pub/.key). Empty, else why not.
    QString setUp(const QString& folder);

    KeyPair release;
    KeyPair other;

    // The key a row names: "release" or "other".
    const KeyPair& key(QStringView signer) const;

    // `text` with <release> and <other> replaced by the keys' ids.
    QString withKeyIds(QString text) const;

    // Replaces `file` with `bytes`, takes away any signature beside it and, unless `signer` is
    // empty, signs it with that key and the trusted comment.
    bool writeSigned(const QString& file, const QByteArray& bytes, QStringView signer,
                     const QString& comment, Kind kind = Kind::Prehashed) const;

    // A copy of the named key's public half at `file`, readable by all and writable by its owner.
    bool copyKey(QStringView signer, const QString& file) const;

    // A folder of trusted keys (made if need be, 0755) holding signer.pub for each key named.
    bool trustedKeysFolder(const QString& folder,
                           const QStringList& signers = {QStringLiteral("release")}) const;
};

} // namespace minisign_tool
