// The published releases in the central record (layout 8: tables releases and recalls): what a
// release engineer publishes, lists and recalls, and what a follower takes. The database is
// trusted with nothing but holding them: a follower verifies every byte with its own keys.
#pragma once

#include "firmware/release_words.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace tqx {

class PgConnection;

// A release as published: the firmware file, its signature file, and what the verified
// signature said.
struct PublishedRelease {
    ReleaseWords words;
    QByteArray firmware;
    QByteArray signature; // the .minisig file's text
    QString keyId;
    QString sha256; // of firmware, hex
};

// What a statement came to: done, refused for what the release is (`refused`), or the
// database could not do it.
struct StoreResult {
    QString problem; // empty when done
    bool refused = false;
};

StoreResult publishRelease(PgConnection& db, const PublishedRelease& release);
StoreResult recallRelease(PgConnection& db, const QString& product, qint64 number,
                          const QString& reason);

struct ReleaseListing {
    ReleaseWords words;
    QString keyId;
    QString sha256;
    QString publishedAt; // "2026-03-02 09:00 UTC"
    QString publishedBy;
    bool current = false;          // the newest of its product not recalled
    std::optional<QString> recall; // "2026-03-02 09:00 UTC by NAME: reason"
};
struct ReleaseList {
    QList<ReleaseListing> releases; // by product, newest first
    QString problem;
};
// Every product's releases, or one product's (product not empty).
ReleaseList listReleases(PgConnection& db, const QString& product);

// What a follower of product takes: the newest release not recalled, and the newest recall
// above it (for telling why an older one is offered).
struct CurrentRelease {
    std::optional<qint64> number; // none published, or all recalled
    QByteArray firmware;
    QByteArray signature;
    std::optional<qint64> recalledAbove;
    QString recallReason;
    QString problem;             // the database could not tell
    bool privilegeError = false; // because this role may not read the releases
};
CurrentRelease currentRelease(PgConnection& db, const QString& product);

} // namespace tqx
