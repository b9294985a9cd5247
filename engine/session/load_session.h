// Room session/: one firmware load as every front end runs it. May include every other room
// of the engine; no room includes it.

// One load from the firmware file to its record, the same for the window, the command line
// and so the station's loaders. The file is opened once and read once: checked, hashed, its
// signature verified against the trusted keys, and copied into a private image; the load then
// sends that image, so that the bytes sent are the bytes checked and verified whatever happens
// to the file or its name meanwhile, and the record describes the bytes that went out. A front
// end only asks (the window's "Load this file anyway?", --force) and shows.
#pragma once

#include "firmware/firmware_scan.h"
#include "firmware/trusted_keys.h"
#include "load/front_end.h"
#include "load/load_run.h"
#include "record/load_log.h"
#include "serial_port.h"

#include <QByteArray>
#include <QDate>
#include <QRegularExpression>
#include <QString>
#include <optional>

namespace tqx {

// What prepare() found, and so what the front end does before any port opens.
enum class FirmwareVerdict {
    Ready,    // sound, and trusted where keys ask: load() sends the copy
    Problems, // the check found problems: load() only once the person has said so
    Refused,  // nothing may be sent: refusal() says why; the refusal is a load to record
    NotThere, // no such file, and the policy leaves that to the load, which opens the port and
              // then reports "Cannot locate update file"
};

struct FirmwarePolicy {
    // A missing file is the load's to report (the window without trusted keys), rather than a
    // refusal before any port opens.
    bool missingFileToLoad = false;
};

// A load that follows a product's releases: the firmware must be a release of that product
// (firmware/release_words.h), not expired, and not below the highest release this machine
// accepted (firmware/release_floor.h), which it then raises.
struct ReleasePolicy {
    QString product;
    QString floorPath; // the record of accepted releases
    QDate today;       // UTC: a release may be loaded through its expiry day
};

class LoadSession {
public:
    // firmwarePath: the 8-bit file name; copyFolder: where the private image is made (the
    // user's state folder).
    LoadSession(QByteArray firmwarePath, TrustedKeysLoad keys, QString copyFolder,
                FirmwarePolicy policy = {});

    // Opens, reads, checks, verifies and copies the firmware; also keeps in the record what
    // it saw. Throws nothing.
    FirmwareVerdict prepare();

    // After prepare(): what the check and the signature said (the check is empty when the
    // file was not read).
    bool fileRead() const { return scan_.has_value(); }
    // Refused on the signature alone, with trusted keys, before the file was read.
    bool refusedUnread() const { return refusedUnread_; }
    const FirmwareCheck& check() const;
    const SignatureCheck& signature() const { return signature_; }
    // For Refused: what the person is told, and the same in short for a closing line.
    const QString& refusal() const { return refusal_; }
    const QString& refusalReason() const { return refusalReason_; }
    // A refusal as the result the record keeps.
    LoadResult refusedResult() const;

    // The record the session fills; a front end adds what only it knows (slot, id, device,
    // a unit serial it was given).
    LoadRecord& record() { return record_; }

    // Finds the unit's serial in what the device prints before the go-ahead, for a record that
    // was given none (record/unit_serial.h); the expression is a checked one.
    void setSerialFromBanner(const QRegularExpression& expression) { banner_ = expression; }

    // Before prepare(): the firmware must be a release of policy.product; refused otherwise.
    void followRelease(ReleasePolicy policy) { release_ = std::move(policy); }

    // The load itself (RunLoad) with the private image; after Ready, NotThere, or Problems
    // that the person accepted.
    LoadResult load(TSerialPort& port, LoadFrontEnd& frontEnd, const LoadOptions& options);

    // The record completed for result, for the front end to append to its log.
    const LoadRecord& finishRecord(const LoadResult& result, const QString& traceFile);

private:
    void refuse(const QString& told, const QString& reason);
    // Why the verified signature's release may not be loaded; empty when it may.
    QString releaseProblem();

    QByteArray path_;
    TrustedKeysLoad keys_;
    QString copyFolder_;
    FirmwarePolicy policy_;
    std::optional<FirmwareScan> scan_;
    SignatureCheck signature_;
    QString refusal_;
    QString refusalReason_;
    bool refusedUnread_ = false;
    LoadRecord record_;
    QRegularExpression banner_;
    std::optional<ReleasePolicy> release_;
};

// Where a front end makes its private images: the folder its traces go to.
QString firmwareCopyFolder();

} // namespace tqx
