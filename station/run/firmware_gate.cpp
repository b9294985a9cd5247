#include "run/firmware_gate.h"

#include "firmware/file_error.h"
#include "firmware/firmware_scan.h"
#include "firmware/trusted_keys.h"

#include <QFile>

namespace tqx::station {

QString FirmwareGate::problem(const QString& path, const QStringList& trustedKeys) {
    const QByteArray name = QFile::encodeName(path);
    // Keys and the signature file are small: they are judged afresh each time, so that a key
    // mended or spoilt, or a signature put beside the file or taken away, counts at once.
    const TrustedKeysLoad keys = loadTrustedKeys(trustedKeys);
    if (!keys.error.isEmpty()) {
        summary_.clear();
        judged_ = false;
        return keys.error;
    }
    const std::optional<FileStamp> stamp = fileStampOf(name);
    const std::optional<FileStamp> signatureStamp = fileStampOf(name + kSignatureSuffix);
    if (judged_ && stamp && stamp == stamp_ && signatureStamp == signatureStamp_ && path == path_ &&
        keys.keys == keys_) {
        return problem_;
    }
    judged_ = true;
    summary_.clear();
    path_ = path;
    keys_ = keys.keys;
    stamp_ = stamp;
    signatureStamp_ = signatureStamp;
    try {
        const FirmwareScan scan = scanFirmware(name, keys.keys);
        if (scan.signature.refused()) {
            problem_ = scan.signature.message;
        } else if (scan.check.summary.lines == 0) {
            problem_ = QStringLiteral("The firmware file %1 holds no lines.").arg(path);
        } else if (!scan.check.ok()) {
            problem_ = QStringLiteral("The firmware file %1 has problems (%2); mend it, or check "
                                      "it with tqxload-cli --check.")
                           .arg(path, scan.check.problems.constFirst().message());
        } else {
            problem_.clear();
            summary_ = QStringLiteral("%1 lines, %2 bytes of data")
                           .arg(scan.check.summary.lines)
                           .arg(scan.check.summary.dataBytes);
        }
    } catch (const FileError& e) {
        problem_ = e.message().contains(path) ? e.message()
                                              : QStringLiteral("%1: %2").arg(path, e.message());
        stamp_.reset(); // a file that is not there yet is looked for again
    }
    return problem_;
}

} // namespace tqx::station
