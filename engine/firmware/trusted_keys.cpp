#include "firmware/trusted_keys.h"

#include "settings/file_locations.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace tqx {

namespace {

QString keyProblem(const QString& path, const QString& why) {
    return QStringLiteral("The trusted key %1 cannot be used: %2. No firmware is loaded until "
                          "it is mended or removed.")
        .arg(path, why);
}

QString folderProblem(const QString& folder, const QString& why) {
    return QStringLiteral("The trusted key folder %1 %2. No firmware is loaded until it is "
                          "mended.")
        .arg(folder, why);
}

// A folder that others may write lets them swap what lies in it; a root-owned sticky folder
// (/tmp) does not, as only an entry's owner may replace it there.
bool othersMayReplaceIn(const struct stat& folder) {
    const bool stickyOfRoot = (folder.st_mode & S_ISVTX) != 0 && folder.st_uid == 0;
    return (folder.st_mode & S_IWOTH) != 0 && !stickyOfRoot;
}

// The first folder on the way from the root to `resolved` (a path with no links left) that
// others may write; empty when there is none.
QString folderOthersMayWrite(const QByteArray& resolved) {
    QByteArray folder = resolved;
    while (folder.size() > 1) {
        const qsizetype slash = folder.lastIndexOf('/');
        folder.truncate(slash > 0 ? slash : 1);
        struct stat st {};
        if (::stat(folder.constData(), &st) != 0 || othersMayReplaceIn(st)) {
            return QFile::decodeName(folder);
        }
    }
    return {};
}

// What makes the key file just read untrustworthy, in words with the mend; empty when none.
// Judged on the file that was opened, not on its name.
QString keyFileRights(const OpenedFile& opened) {
    const struct stat& st = opened.status;
    const QString path = QFile::decodeName(opened.resolvedPath);
    if ((st.st_mode & S_IWOTH) != 0) {
        return QStringLiteral("anyone may change it (chmod o-w %1)").arg(path);
    }
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
        return QStringLiteral("its group may change it (chmod g-w %1)").arg(path);
    }
    if (opened.resolvedPath.isEmpty()) {
        return QStringLiteral("the folders it lies in cannot be told");
    }
    if (const QString folder = folderOthersMayWrite(opened.resolvedPath); !folder.isEmpty()) {
        return QStringLiteral("it lies in %1, which others may write, so it may be swapped "
                              "(chmod o-w %1, or move the key to a folder only its owner "
                              "writes)")
            .arg(folder);
    }
    return {};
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
    QString error;
    OpenedFile opened;
    const std::optional<QByteArray> text =
        readSmallFile(QFile::encodeName(path), kMinisignFileLimit, error, &opened);
    if (!text) {
        return keyProblem(path, error);
    }
    if (const QString rights = keyFileRights(opened); !rights.isEmpty()) {
        return keyProblem(path, rights);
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
    const QByteArray name = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        if (errno == ENOENT) {
            return {}; // no folder, no site keys
        }
        return folderProblem(folder, QStringLiteral("cannot be looked at (%1)")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (!S_ISDIR(st.st_mode)) {
        return folderProblem(folder, QStringLiteral("is not a folder; make it one holding the "
                                                    "*.pub release keys, or remove it"));
    }
    DIR* dir = ::opendir(name.constData());
    if (dir == nullptr) {
        return folderProblem(folder,
                             QStringLiteral("cannot be listed (%1); let this user read it "
                                            "(chmod o+rx %2, or add the user to its group)")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)), folder));
    }
    QStringList names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString entryName = QFile::decodeName(entry->d_name);
        if (entryName.endsWith(QLatin1String(".pub"))) {
            names << entryName;
        }
        errno = 0;
    }
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0) {
        return folderProblem(folder, QStringLiteral("cannot be listed (%1)")
                                         .arg(QString::fromLocal8Bit(std::strerror(listError))));
    }
    names.sort();
    const QDir base(folder);
    for (const QString& entry : names) {
        if (const QString problem = addKeyFile(base.filePath(entry)); !problem.isEmpty()) {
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
