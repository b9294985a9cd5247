#include "firmware/trusted_keys.h"

#include "settings/file_locations.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <sys/stat.h>

namespace tqx {

namespace {

// A key anyone may swap is no trust at all.
bool othersMayWrite(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

QString keyProblem(const QString& path, const QString& why) {
    return QStringLiteral("The trusted key %1 cannot be used: %2. No firmware is loaded until "
                          "it is mended or removed.")
        .arg(path, why);
}

} // namespace

const TrustedKey* TrustedKeys::find(quint64 id) const {
    for (const TrustedKey& k : keys_) {
        if (k.key.id == id) {
            return &k;
        }
    }
    return nullptr;
}

QString TrustedKeys::idList() const {
    QStringList ids;
    for (const TrustedKey& k : keys_) {
        ids << keyIdText(k.key.id);
    }
    return ids.join(QStringLiteral(", "));
}

QString TrustedKeys::addKeyFile(const QString& path) {
    if (othersMayWrite(path)) {
        return keyProblem(path, QStringLiteral("anyone may change it (chmod o-w)"));
    }
    QString error;
    const std::optional<QByteArray> text =
        readSmallFile(QFile::encodeName(path), kMinisignFileLimit, error);
    if (!text) {
        return keyProblem(path, error);
    }
    const MinisignParse<MinisignKey> parsed = parseMinisignKey(*text);
    if (!parsed.value) {
        return keyProblem(path, parsed.error);
    }
    if (const TrustedKey* same = find(parsed.value->id)) {
        if (same->key.publicKey != parsed.value->publicKey) {
            return keyProblem(path, QStringLiteral("%1 holds another key with the same id %2")
                                        .arg(same->source, keyIdText(parsed.value->id)));
        }
        return {};
    }
    keys_.append({*parsed.value, path});
    return {};
}

QString TrustedKeys::addFolder(const QString& folder) {
    const QDir dir(folder);
    if (!dir.exists()) {
        return {};
    }
    if (othersMayWrite(folder)) {
        return QStringLiteral("The trusted key folder %1 may be written by anyone, so its keys "
                              "cannot be trusted (chmod o-w). No firmware is loaded until it "
                              "is mended.")
            .arg(folder);
    }
    const QStringList names = dir.entryList({QStringLiteral("*.pub")},
                                            QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (const QString problem = addKeyFile(dir.filePath(name)); !problem.isEmpty()) {
            return problem;
        }
    }
    return {};
}

TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles, const QString& siteFolder) {
    TrustedKeysLoad load;
    if (!siteFolder.isEmpty()) {
        load.error = load.keys.addFolder(siteFolder);
    }
    for (const QString& file : keyFiles) {
        if (!load.error.isEmpty()) {
            break;
        }
        load.error = load.keys.addKeyFile(file);
    }
    return load;
}

TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles) {
    return loadTrustedKeys(keyFiles, fileLocations().siteTrustedKeysFolder);
}

} // namespace tqx
