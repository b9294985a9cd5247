/*
 * Gathers the set of trusted public keys from a folder and from single files, and refuses the set
 * at the first problem. Loading runs the folder first and then the named files, and each file
 * passes through the same steps: read, rights check by walking its path, parse, comparison with
 * the keys already held, append. Problems travel upwards as sentences, where an empty string means
 * success, so a caller must look at the error before it uses the keys.
 */
#include "firmware/trusted_keys.h"

#include "firmware/trusted_path.h"
#include "settings/file_locations.h"
#include "system_error_text.h"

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

// Who other than root and the user may change the key or folder at path, in words with the
// mend; empty when nobody. `opened`, when given, must be the file the walk ends at.
QString rightsProblem(const QString& path, const struct stat* opened = nullptr) {
    const TrustedPathWalk walk = walkTrustedPath(QFile::encodeName(path));
    if (walk.systemError != 0) {
        return QStringLiteral("the folders it lies in cannot be told (%1)")
            .arg(systemText(walk.systemError));
    }
    if (!walk.problem.isEmpty()) {
        return walk.problem;
    }
    // Device and inode together identify a file. The walk looks the path up by name after the file
    // was opened, so a mismatch means the rights just judged belong to another file than the bytes
    // that were read.
    if (opened != nullptr &&
        (opened->st_dev != walk.last.st_dev || opened->st_ino != walk.last.st_ino)) {
        return QStringLiteral("it was replaced while it was read; try again");
    }
    return {};
}

} // namespace

// The pointer leads into keys_, so it holds only until the next key is added; null when no key has
// this id.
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
    // Judged with the status taken from the opened file, and before parsing, so a file that others
    // may change is refused whatever it holds.
    if (const QString rights = rightsProblem(path, &opened.status); !rights.isEmpty()) {
        return keyProblem(path, rights);
    }
    const MinisignParse<MinisignKey> parsed = parseMinisignKey(*text);
    if (!parsed.value) {
        return keyProblem(path, parsed.error);
    }
    // Signatures name their key by id, so one id must mean one key. The same key met again, say in
    // the folder and as a named file, is no problem: it is skipped and the first source stays.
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
        return folderProblem(folder,
                             QStringLiteral("cannot be looked at (%1)").arg(systemText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return folderProblem(folder, QStringLiteral("is not a folder; make it one holding the "
                                                    "*.pub release keys, or remove it"));
    }
    // The folder is the end of this walk, not a step on the way, so even a root-owned sticky
    // folder is refused here when others may write to it.
    if (const QString rights = rightsProblem(folder, &st); !rights.isEmpty()) {
        return folderProblem(folder, QStringLiteral("cannot be trusted: %1").arg(rights));
    }
    DIR* dir = ::opendir(name.constData());
    if (dir == nullptr) {
        return folderProblem(folder, QStringLiteral("cannot be listed (%1); let this user read it "
                                                    "(chmod o+rx %2, or add the user to its group)")
                                         .arg(systemText(errno), folder));
    }
    QStringList names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before every call, as the work done on an entry in between may leave a value behind.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString entryName = QFile::decodeName(entry->d_name);
        if (entryName.endsWith(QLatin1String(".pub"))) {
            names << entryName;
        }
        errno = 0;
    }
    // Saved at once, since closedir may overwrite errno.
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0) {
        return folderProblem(folder,
                             QStringLiteral("cannot be listed (%1)").arg(systemText(listError)));
    }
    // readdir gives no fixed order. Sorting makes the order of idList, and the file named when
    // several are bad, the same on every run.
    names.sort();
    if (names.isEmpty()) {
        notice_ = QStringLiteral("The trusted key folder %1 holds no *.pub key, so no signature "
                                 "is asked for; put the release keys there, or remove the "
                                 "folder.")
                      .arg(folder);
    }
    const QDir base(folder);
    for (const QString& entry : names) {
        if (const QString problem = addKeyFile(base.filePath(entry)); !problem.isEmpty()) {
            // Keys added before the bad one stay in keys_; it is the returned text that marks the
            // set as unusable.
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
    // An error from the folder or from an earlier file ends the loop before the next file is
    // touched, so the first problem is the one reported and is never overwritten by a later
    // success.
    for (const QString& file : keyFiles) {
        if (!load.error.isEmpty()) {
            break;
        }
        load.error = load.keys.addKeyFile(file);
    }
    // The folder's notice says that no signature is asked for, which is untrue once a named file
    // has supplied a key, so it is passed on only when the whole set is empty.
    if (load.error.isEmpty() && load.keys.isEmpty()) {
        load.notice = load.keys.notice();
    }
    return load;
}

TrustedKeysLoad loadTrustedKeys(const QStringList& keyFiles) {
    return loadTrustedKeys(keyFiles, fileLocations().siteTrustedKeysFolder);
}

} // namespace tqx
