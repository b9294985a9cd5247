/*
 * Carries one firmware load from file to record. prepare() scans the file, fills in the record and
 * gives a verdict; load() hands the scanned image to RunLoad, and finishRecord() completes the
 * record from the result. They share scan_, signature_ and record_, so they run in that order; a
 * refused session takes its result from refusedResult() instead of load(). A release policy counts
 * only if set before prepare(), a banner expression only if set before finishRecord().
 */
#include "session/load_session.h"

#include "firmware/file_error.h"
#include "firmware/release_floor.h"
#include "firmware/release_words.h"
#include "process/wall_clock.h"
#include "record/file_stamp.h"
#include "record/unit_serial.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

namespace tqx {

namespace {

const QString kUntrustedReason =
    QStringLiteral("the firmware has no valid signature from a trusted key, nothing was sent");

} // namespace

LoadSession::LoadSession(QByteArray firmwarePath, TrustedKeysLoad keys, QString copyFolder,
                         FirmwarePolicy policy)
    : path_(std::move(firmwarePath)), keys_(std::move(keys)), copyFolder_(std::move(copyFolder)),
      policy_(policy) {
    record_.start = wallClockUtc(); // a refusal's; a load sets its own
}

const FirmwareCheck& LoadSession::check() const {
    // The function returns a reference, so the empty answer must outlive the call; it serves until
    // scan_ is filled.
    static const FirmwareCheck none;
    return scan_ ? scan_->check : none;
}

void LoadSession::refuse(const QString& told, const QString& reason) {
    refusal_ = told;
    refusalReason_ = reason;
}

// Stops at the first ground for refusal: unusable keys, then a failed scan, the signature, and
// last the release. The path enters the record before any return, so that a refusal names its file
// too.
FirmwareVerdict LoadSession::prepare() {
    record_.firmwarePath = absoluteFirmwarePath(path_);
    if (!keys_.error.isEmpty()) {
        signature_ = keysUnusable(keys_.error);
        refuse(keys_.error, QStringLiteral("a trusted key cannot be used, nothing was sent"));
        return FirmwareVerdict::Refused;
    }
    const QString name = QFile::decodeName(path_);
    FirmwareScan scan;
    try {
        scan = scanFirmware(path_, keys_.keys, copyFolder_);
    } catch (const FirmwareCopyError& e) {
        refuse(e.message(), QStringLiteral("no private copy of the firmware could be made, "
                                           "nothing was sent"));
        return FirmwareVerdict::Refused;
    } catch (const FileError& e) {
        // With any trusted key a missing file is refused here, whatever the policy says. On
        // NotThere scan_ stays empty, so load() passes no image.
        if (e.systemError() == ENOENT && policy_.missingFileToLoad && keys_.keys.isEmpty()) {
            return FirmwareVerdict::NotThere;
        }
        // The message names the file where the error did not already.
        const QString told =
            name.isEmpty() ? QStringLiteral("No firmware file is named: %1").arg(e.message())
            : e.message().contains(name) ? e.message()
                                         : QStringLiteral("%1: %2").arg(name, e.message());
        refuse(told, QStringLiteral("the firmware file cannot be read, nothing was sent"));
        return FirmwareVerdict::Refused;
    }
    signature_ = scan.signature;
    // An unread scan is not stored, so fileRead() stays false and check() stays empty. The
    // signature was copied out beforehand because its message is still needed.
    if (!scan.read) {
        refusedUnread_ = true;
        refuse(signature_.message, kUntrustedReason);
        return FirmwareVerdict::Refused;
    }
    // scan is moved from here on, so the lines below go through scan_. They fill in the record
    // before the signature is judged, so a file refused for its signature is still recorded with
    // its size and hash.
    scan_ = std::move(scan);
    const FirmwareSummary& summary = scan_->check.summary;
    record_.firmwareSize = summary.size;
    record_.firmwareSha256 = summary.sha256Hex().toLatin1();
    record_.firmwareStamp = fileStampFrom(scan_->opened);
    record_.firmwareSignature = recordedSignature(signature_);
    if (signature_.refused()) {
        // Trust is not the person's to waive.
        refuse(signature_.message, kUntrustedReason);
        return FirmwareVerdict::Refused;
    }
    if (const QString problem = releaseProblem(); !problem.isEmpty()) {
        refuse(problem, QStringLiteral("the firmware is not a release this load may take, "
                                       "nothing was sent"));
        return FirmwareVerdict::Refused;
    }
    // Problems sets no refusal text: unlike the cases above, it leaves the decision to the person.
    return scan_->check.ok() ? FirmwareVerdict::Ready : FirmwareVerdict::Problems;
}

// Gives an empty string both when no release policy was set and when the release passes. It needs
// signature_ filled, and stores the release in the record only after the last test.
QString LoadSession::releaseProblem() {
    if (!release_) {
        return {};
    }
    const QString& product = release_->product;
    if (!signature_.trusted()) {
        // Only a verified comment names a release.
        return QStringLiteral("A release of %1 is loaded only with a valid signature from a "
                              "trusted key; configure the release key (--trusted-key or the "
                              "site key folder).")
            .arg(product);
    }
    const ReleaseWordsParse parsed = parseReleaseWords(signature_.trustedCommentBytes);
    if (!parsed.words) {
        return QStringLiteral("%1 is signed, but %2. Sign the release again with those words.")
            .arg(QFile::decodeName(path_), parsed.error);
    }
    const ReleaseWords& words = *parsed.words;
    if (words.product != product) {
        // The number fills %1 first; the call with two strings then fills %2 and %3 in one pass,
        // so a "%3" inside a product name is not taken for a marker.
        return QStringLiteral("Release %1 is of product %2, not of %3, which this load follows: "
                              "publish a release of %3.")
            .arg(words.number)
            .arg(words.product, product);
    }
    if (releaseExpired(words, release_->today)) {
        return QStringLiteral("Release %1 of %2 (%3) expired on %4: publish a new release.")
            .arg(words.number)
            .arg(product, words.version, words.expires.toString(Qt::ISODate));
    }
    // Comes after the product and expiry tests, so that a release they refuse never reaches the
    // record of accepted ones.
    if (const QString floor = ReleaseFloor(release_->floorPath).accept(product, words.number);
        !floor.isEmpty()) {
        return QStringLiteral("Refused: %1").arg(floor);
    }
    record_.release = words;
    return {};
}

LoadResult LoadSession::refusedResult() const {
    LoadResult result;
    result.outcome = LoadOutcome::FileProblem;
    result.message = refusal_;
    return result;
}

LoadResult LoadSession::load(TSerialPort& port, LoadFrontEnd& frontEnd,
                             const LoadOptions& options) {
    // Replaces the constructor's time, so that preparing and waiting for the person's answer do
    // not count as part of the load.
    record_.start = wallClockUtc();
    // The pointer looks into scan_, so the session must stay alive and must not be prepared again
    // while RunLoad runs.
    const FirmwareImage* image = scan_ && scan_->image.isValid() ? &scan_->image : nullptr;
    return RunLoad(port, frontEnd, options, image);
}

const LoadRecord& LoadSession::finishRecord(const LoadResult& result, const QString& traceFile) {
    completeLoadRecord(record_, result, path_, BaudRate, traceFile);
    // A serial already in the record wins over the banner. Without setSerialFromBanner() the
    // pattern is empty and the search is skipped.
    if (record_.unitSerial.isEmpty() && !banner_.pattern().isEmpty()) {
        if (const std::optional<QString> serial = serialFromBanner(banner_, result.deviceBytes)) {
            record_.unitSerial = *serial;
            record_.unitSerialSource = QLatin1String(kSerialSourceBanner);
        }
    }
    return record_;
}

QString firmwareCopyFolder() {
    return QFileInfo(traceFilePath()).absolutePath();
}

} // namespace tqx
