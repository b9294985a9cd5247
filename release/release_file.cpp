/*
 * Decides whether a firmware file may be published and gathers what the database is to hold. The
 * checks run from keys to scan, signature, content, release words and expiry; the first to fail
 * fills problem and ends the work. Only then are the bytes read for storing, and the firmware's
 * hash is compared with the scan's. Callers must look at problem first, since release can be
 * partly filled when it is set.
 */
#include "release_file.h"

#include "firmware/file_error.h"
#include "firmware/firmware_scan.h"

#include <QCryptographicHash>
#include <QFile>

namespace tqx {

namespace {

// The file's bytes as read now; empty with a problem when they cannot be.
QByteArray readWhole(const QByteArray& path, QString& problem) {
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly)) {
        problem =
            QStringLiteral("%1 cannot be read (%2).").arg(file.fileName(), file.errorString());
        return {};
    }
    // An empty file also gives empty bytes, so a caller must judge by problem, which is left alone
    // here.
    return file.readAll();
}

} // namespace

PublishableRelease readPublishable(const QByteArray& path, const TrustedKeys& keys,
                                   const QDate& today) {
    PublishableRelease result;
    const QString name = QFile::decodeName(path);
    if (keys.isEmpty()) {
        result.problem = QStringLiteral("no trusted key: a release is published only with a "
                                        "signature its stations can verify. Name the release "
                                        "key's public file with --trusted-key, or put it in "
                                        "the site folder.");
        return result;
    }
    FirmwareScan scan;
    try {
        scan = scanFirmware(path, keys);
    } catch (const FileError& e) {
        result.problem = QStringLiteral("%1: %2").arg(name, e.message());
        return result;
    }
    if (!scan.signature.trusted()) {
        result.problem = scan.signature.message;
        return result;
    }
    // A file without a single line is turned down whatever ok() answers.
    if (scan.check.summary.lines == 0 || !scan.check.ok()) {
        result.problem = QStringLiteral("%1 has problems a load would refuse (tqxload-cli "
                                        "--check %1 names them): mend the file and sign it "
                                        "again.")
                             .arg(name);
        return result;
    }
    // Read only after the signature was accepted, so the words come from a comment that a trusted
    // key signed.
    const ReleaseWordsParse words = parseReleaseWords(scan.signature.trustedCommentBytes);
    if (!words.words) {
        result.problem = QStringLiteral("%1 is signed, but %2. Sign it again with those words.")
                             .arg(name, words.error);
        return result;
    }
    if (releaseExpired(*words.words, today)) {
        // For product=TQX520 release=42 expires=2027-06-30 this begins "release 42 of TQX520
        // expired on 2027-06-30".
        result.problem = QStringLiteral("release %1 of %2 expired on %3: sign it again with a "
                                        "later expires= (and a new release number).")
                             .arg(words.words->number)
                             .arg(words.words->product, words.words->expires.toString(Qt::ISODate));
        return result;
    }
    // What is stored must be what was verified: read again, and compared by hash.
    PublishedRelease& release = result.release;
    release.firmware = readWhole(path, result.problem);
    // If both reads fail, this message replaces the firmware's; if only the first failed, its
    // message stays.
    release.signature = readWhole(path + ".minisig", result.problem);
    if (!result.problem.isEmpty()) {
        return result;
    }
    // Without this, firmware rewritten between the scan and the second read would be stored
    // unchecked.
    if (QCryptographicHash::hash(release.firmware, QCryptographicHash::Sha256) !=
        scan.check.summary.sha256) {
        result.problem = QStringLiteral("%1 changed while it was read; publish it again once "
                                        "nothing writes it.")
                             .arg(name);
        return result;
    }
    release.words = *words.words;
    release.keyId = scan.signature.keyId.value_or(QString());
    release.sha256 = scan.check.summary.sha256Hex();
    return result;
}

} // namespace tqx
