// The releases a follower took, kept in the state folder (<trace folder>/releases/PRODUCT/,
// N.s19 and N.s19.minisig), so that loads go on while the central record is out of reach.
// Nothing here is trusted: every load verifies the file with the local keys, and checks the
// product, the expiry and the floor (session/load_session.h).
#pragma once

#include "release_store.h"

#include <QString>
#include <QStringList>

namespace tqx {

// A product name a follower may take: that of the release words, not starting with '.', so
// that it names a folder of its own in the cache.
QString followedProductProblem(const QString& product);

struct FollowedRelease {
    QString path;      // the cached file to load; empty with a problem
    QStringList notes; // what the person should know though the load goes on
    QString problem;   // why nothing may be loaded, with what the release engineer must do
};

// The newest release of product that is not recalled, from the database at conninfo, written
// to the cache (the other releases of it there removed); with the database out of reach, the
// newest cached one.
FollowedRelease followRelease(const QString& product, const QString& conninfo,
                              const QString& cacheFolder);

// Takes every release of product that the database lists as recalled out of the cache, so
// that none loads while the database is out of reach later. A station refusing a recalled
// release itself starts no loader that would have done so.
void forgetRecalledReleases(const QString& product, const QList<ReleaseListing>& releases,
                            const QString& cacheFolder);

// <trace folder>/releases
QString releaseCacheFolder();

} // namespace tqx
