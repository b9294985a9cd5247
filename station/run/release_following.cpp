/*
 * Merges the database's listing with the station's own highest load into one value. takeNews() and
 * takeLoaded() store their input, then update() rebuilds that value from scratch and compares it
 * with the previous one; text() and refusal() only read the result.
 */
#include "run/release_following.h"

namespace tqx::station {

QString ReleaseInForce::text() const {
    if (!words) {
        return QStringLiteral("%1: no release known yet").arg(product);
    }
    return QStringLiteral("%1 release %2 (%3)%4")
        .arg(product)
        .arg(words->number)
        .arg(words->version, recalled() ? QStringLiteral(" recalled") : QString());
}

bool ReleaseFollowing::takeNews(const ReleaseNews& news) {
    unreachable_ = news.problem;
    // When the news carries a problem the old list stays, so a recall already known keeps refusing
    // loads.
    if (news.problem.isEmpty()) {
        releases_ = news.releases;
    }
    return update();
}

bool ReleaseFollowing::takeLoaded(const ReleaseWords& words) {
    if (words.product != inForce_.product || (loaded_ && loaded_->number >= words.number)) {
        return false;
    }
    loaded_ = words;
    return update();
}

bool ReleaseFollowing::update() {
    ReleaseInForce next;
    next.product = inForce_.product;
    next.unreachable = unreachable_;
    for (const ReleaseListing& r : releases_) {
        if (r.current) {
            next.words = r.words;
        }
    }
    // If 42 was loaded and then recalled while the database now offers 41, 42 stays in force and
    // the loop below finds its recall.
    if (loaded_ && (!next.words || loaded_->number > next.words->number)) {
        next.words = loaded_;
    }
    if (next.words) {
        for (const ReleaseListing& r : releases_) {
            if (r.words.number == next.words->number && r.recall) {
                next.recall = *r.recall;
            }
        }
    }
    const bool changed = !(next == inForce_);
    inForce_ = next;
    return changed;
}

QString ReleaseFollowing::refusal() const {
    if (!inForce_.recalled()) {
        return {};
    }
    return QStringLiteral("Release %1 of %2 (%3) was recalled (%4): publish a new release.")
        .arg(inForce_.words->number)
        .arg(inForce_.product, inForce_.words->version, inForce_.recall);
}

} // namespace tqx::station
