// The station's own look at its firmware before any slot starts a load, so that a file that
// is not there, cannot be read, has problems or lacks a trusted signature wakes no unit: the
// loaders would each refuse it, but only after their slot's port had been opened.
//
// The trusted keys (with every folder on their way) and the signature file are judged afresh
// at each call; the firmware is read again only when it, its signature file or the keys
// changed, so a load's start stays cheap. Each loader still makes its own check of the bytes
// it sends.
#pragma once

#include "firmware/trusted_keys.h"
#include "record/file_stamp.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace tqx::station {

class FirmwareGate {
public:
    // Why no load may start with the firmware at path and these key files (besides the
    // site's), in words with what to do; empty when loads may start.
    QString problem(const QString& path, const QStringList& trustedKeys);
    // What the last file judged sound holds, in a few words ("1501 lines, 24000 bytes of
    // data"); empty after a problem.
    const QString& summary() const { return summary_; }

private:
    QString path_;
    TrustedKeys keys_;
    std::optional<FileStamp> stamp_;
    std::optional<FileStamp> signatureStamp_;
    QString problem_;
    QString summary_;
    bool judged_ = false;
};

} // namespace tqx::station
