// The highest release of each product this machine has accepted, kept in the user's state
// folder: a release below it is a rollback and is refused, even when the central record offers
// nothing newer. One line a product, "PRODUCT NUMBER". Several loaders (a station's slots) may
// accept at once, so each change reads, raises and writes under a lock on a file beside it,
// and the file itself is replaced in one step. A file that cannot be read refuses every
// release (the floor fails closed).
#pragma once

#include <QString>
#include <optional>

namespace tqx {

class ReleaseFloor {
public:
    explicit ReleaseFloor(QString path) : path_(std::move(path)) {}

    struct Reading {
        std::optional<qint64> highest; // none accepted yet
        QString error;                 // the file cannot be read; then no release may load
    };
    Reading highest(const QString& product) const;

    // Takes release `number` of product: refused, with what to do, when it is below the
    // highest accepted; otherwise the floor rises to it. Empty when accepted.
    QString accept(const QString& product, qint64 number);

private:
    QString path_;
};

// Where this user's floor lives: beside the traces, in the state folder.
QString releaseFloorPath();

} // namespace tqx
