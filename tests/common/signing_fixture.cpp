/*
 * Makes two minisign key pairs and uses them to lay out signed files and folders of public keys.
 * setUp() has to succeed first, since the other methods take their key files and ids from the two
 * pairs it stores. The methods that write files find a signer's pair through key() and return
 * false at the first step that fails.
 */
#include "signing_fixture.h"

#include <QDir>
#include <QFile>
#include <sys/stat.h>

namespace minisign_tool {

namespace {

bool setMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

QString SigningFixture::setUp(const QString& folder) {
    const auto releaseKey = makeKeyPair(folder, QStringLiteral("release"));
    const auto otherKey = makeKeyPair(folder, QStringLiteral("other"));
    if (!releaseKey || !otherKey) {
        return QStringLiteral("minisign could not make the keys in %1; minisign is needed "
                              "(scripts/setup installs it)")
            .arg(folder);
    }
    // Stored only once both pairs exist, so a failed call leaves the members as they were.
    release = *releaseKey;
    other = *otherKey;
    return {};
}

const KeyPair& SigningFixture::key(QStringView signer) const {
    if (signer == u"release") {
        return release;
    }
    // A mistyped name ends the test program instead of quietly using the wrong key.
    if (signer != u"other") {
        qFatal("no key is named \"%s\": a row names release or other",
               qPrintable(signer.toString()));
    }
    return other;
}

QString SigningFixture::withKeyIds(QString text) const {
    return text.replace(QStringLiteral("<release>"), release.id)
        .replace(QStringLiteral("<other>"), other.id);
}

bool SigningFixture::writeSigned(const QString& file, const QByteArray& bytes, QStringView signer,
                                 const QString& comment, Kind kind) const {
    const QString signature = file + QStringLiteral(".minisig");
    // The old signature goes first, so an empty signer leaves the file with none beside it.
    if (QFile::exists(signature) && !QFile::remove(signature)) {
        return false;
    }
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
        return false;
    }
    // Closing flushes the buffered bytes before sign() is given the path.
    out.close();
    return signer.isEmpty() || sign(key(signer), file, comment, kind);
}

bool SigningFixture::copyKey(QStringView signer, const QString& file) const {
    // QFile::copy() refuses to overwrite, so an earlier copy has to go.
    if (QFile::exists(file) && !QFile::remove(file)) {
        return false;
    }
    return QFile::copy(key(signer).publicKeyFile, file) && setMode(file, 0644);
}

bool SigningFixture::trustedKeysFolder(const QString& folder, const QStringList& signers) const {
    // The mode is set explicitly because a new folder's depends on the umask and an existing one
    // keeps its own.
    if (!QDir().mkpath(folder) || !setMode(folder, 0755)) {
        return false;
    }
    for (const QString& signer : signers) {
        if (!copyKey(signer, QDir(folder).filePath(signer + QStringLiteral(".pub")))) {
            return false;
        }
    }
    return true;
}

} // namespace minisign_tool
