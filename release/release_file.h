// A firmware file and its signature as a release engineer publishes them: checked and verified
// exactly as a load would (firmware/firmware_scan.h), and its trusted comment read as release
// words. Anything a load would refuse is refused here, before the database hears of it.
#pragma once

#include "firmware/trusted_keys.h"
#include "release_store.h"

#include <QDate>
#include <QString>

namespace tqx {

struct PublishableRelease {
    PublishedRelease release;
    QString problem; // why it may not be published, with what to do; empty when it may
};

// path is FILE (8-bit file name); FILE.minisig beside it. today is UTC.
PublishableRelease readPublishable(const QByteArray& path, const TrustedKeys& keys,
                                   const QDate& today);

} // namespace tqx
