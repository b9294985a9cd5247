// What a station that follows a product has in force, from what the central record says (the
// newest release not recalled, and the recalls) and what its own loads took. A load that
// reached its unit took its release through the loader's checks, and this machine's floor is
// at least that release since; so when that release is recalled the station refuses new loads
// itself, before any loader starts, whatever the database offers below it. Everything else
// (rollback, expiry, bytes changed in the database) is the loader's to decide.
#pragma once

#include "firmware/release_words.h"
#include "release_watch.h"

#include <QString>
#include <optional>

namespace tqx::station {

struct ReleaseInForce {
    QString product;
    std::optional<ReleaseWords> words; // none known yet
    QString recall;                    // "when by whom: why" when that release is recalled
    QString unreachable;               // why the central record cannot tell, or empty

    bool recalled() const { return !recall.isEmpty(); }
    // "TQX520 release 42 (2.11.0)", with " recalled" when it is.
    QString text() const;
    bool operator==(const ReleaseInForce&) const = default;
};

class ReleaseFollowing {
public:
    explicit ReleaseFollowing(const QString& product) { inForce_.product = product; }

    // Each returns whether what is in force changed.
    bool takeNews(const ReleaseNews& news);
    bool takeLoaded(const ReleaseWords& words);

    const ReleaseInForce& inForce() const { return inForce_; }
    // Why no load may start, with what the release engineer must do; empty when one may.
    QString refusal() const;

private:
    bool update();

    QList<ReleaseListing> releases_;     // the last the database told
    std::optional<ReleaseWords> loaded_; // the highest release a load of this station took
    QString unreachable_;
    ReleaseInForce inForce_;
};

} // namespace tqx::station
