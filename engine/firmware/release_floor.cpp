/*
 * Keeps one floor per product in a text file and refuses numbers below it. accept() checks its
 * arguments, makes the folder, takes the lock and only then reads, compares and rewrites the file,
 * so that two processes cannot both work from the same old floors. highest() reads without the
 * lock and relies on the file being replaced whole. Both use readFloors(), which turns down the
 * entire file for one bad line.
 */
#include "firmware/release_floor.h"

#include "files/atomic_write.h"
#include "settings/file_locations.h"
#include "system_error_text.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tqx {

namespace {

// Far more than any factory's products; a larger file is not ours.
constexpr qint64 kLargestFloorFile = 1 << 20;

using Floors = QMap<QString, qint64>;

// The floors in the file; a missing file holds none.
std::optional<Floors> readFloors(const QString& path, QString& error) {
    QFile file(path);
    // A missing file is the ordinary first run and gives no floors; one that is there but unusable
    // gives nullopt, so a damaged record is not taken for an empty one.
    if (!file.exists()) {
        return Floors{};
    }
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestFloorFile) {
        error = QStringLiteral("the record of accepted releases %1 cannot be read (%2); no "
                               "release is loaded until it is mended")
                    .arg(path, file.errorString());
        return std::nullopt;
    }
    Floors floors;
    int lineNumber = 0;
    // What accept() writes ends in '\n', so split() yields an empty last piece. Blank lines are
    // skipped but still counted, which keeps the reported line number true.
    for (const QByteArray& line : file.readAll().split('\n')) {
        ++lineNumber;
        if (line.isEmpty()) {
            continue;
        }
        const QList<QByteArray> fields = line.split(' ');
        bool ok = fields.size() == 2;
        const qint64 number = ok ? fields[1].toLongLong(&ok) : 0;
        if (!ok || number < 1) {
            error = QStringLiteral("the record of accepted releases %1 is damaged at line %2; "
                                   "no release is loaded until it is mended")
                        .arg(path)
                        .arg(lineNumber);
            return std::nullopt;
        }
        // A product listed twice keeps its last number, as insert() replaces the earlier one.
        floors.insert(QString::fromUtf8(fields[0]), number);
    }
    return floors;
}

// An exclusive lock on "<path>.lock" for as long as it lives.
class FloorLock {
public:
    explicit FloorLock(const QString& path) {
        // The lock is on a separate file because replacing the record puts a new file under its
        // name, and a lock on the old one would no longer keep others out.
        const QByteArray name = QFile::encodeName(path + QStringLiteral(".lock"));
        fd_ = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        int locked = -1;
        do {
            locked = ::flock(fd_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            error_ = errno;
        }
    }
    // Closing the descriptor gives up the flock; the .lock file stays for the next holder.
    ~FloorLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FloorLock(const FloorLock&) = delete;
    FloorLock& operator=(const FloorLock&) = delete;
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

} // namespace

ReleaseFloor::Reading ReleaseFloor::highest(const QString& product) const {
    Reading reading;
    if (const std::optional<Floors> floors = readFloors(path_, reading.error)) {
        if (floors->contains(product)) {
            reading.highest = floors->value(product);
        }
    }
    return reading;
}

QString ReleaseFloor::accept(const QString& product, qint64 number) {
    // A space or line break in the name would change the fields readFloors() finds and could make
    // the whole record unusable.
    if (product.isEmpty() || product.contains(u' ') || product.contains(u'\n') || number < 1) {
        return QStringLiteral("\"%1\" release %2 is no release to keep").arg(product).arg(number);
    }
    if (!makePrivateFolder(QFileInfo(path_).absolutePath())) {
        return QStringLiteral("the record of accepted releases cannot be kept in %1 (%2)")
            .arg(QFileInfo(path_).absolutePath(), systemText(errno));
    }
    const FloorLock lock(path_);
    if (lock.error() != 0) {
        return QStringLiteral("the record of accepted releases %1 cannot be locked (%2)")
            .arg(path_, systemText(lock.error()));
    }
    QString error;
    std::optional<Floors> floors = readFloors(path_, error);
    if (!floors) {
        return error;
    }
    // Stored numbers are at least 1, so 0 means a product not seen before. With 5 stored, 4 is
    // refused, 5 returns without a write and 6 is stored.
    const qint64 highest = floors->value(product, 0);
    if (number < highest) {
        return QStringLiteral("release %1 of %2 is older than release %3, which this machine "
                              "has already loaded: going back is refused. To load older "
                              "firmware, publish it again as a new release above %3.")
            .arg(number)
            .arg(product)
            .arg(highest);
    }
    if (number == highest) {
        return {};
    }
    floors->insert(product, number);
    QByteArray content;
    for (auto it = floors->cbegin(); it != floors->cend(); ++it) {
        content += it.key().toUtf8() + ' ' + QByteArray::number(it.value()) + '\n';
    }
    const AtomicWrite written = replaceFileAtomically(path_, content, nullptr, 0600);
    if (written.status != AtomicWrite::Done) {
        return QStringLiteral("the record of accepted releases %1 cannot be written (%2)")
            .arg(path_, systemText(written.error));
    }
    return {};
}

QString releaseFloorPath() {
    return fileLocations().traceFolder + QStringLiteral("/accepted-releases");
}

} // namespace tqx
