#include "record/load_log.h"

#include "load/outcome_codes.h"
#include "process/wall_clock.h"
#include "record/rotated_logs.h"
#include "record/ship_position.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"
#include "system_error_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

QString isoUtc(const QDateTime& t) {
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QString userName() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        return QString::fromLocal8Bit(pw->pw_name);
    }
    return qEnvironmentVariable("USER");
}

// Closes the descriptor on every way out; the lock goes with it.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

QJsonValue signatureValue(const std::optional<FirmwareSignature>& signature) {
    if (!signature) {
        return QJsonValue::Null;
    }
    return QJsonObject{{"key_id", signature->keyId},
                       {"trusted_comment", signature->trustedComment}};
}

QJsonValue releaseValue(const std::optional<ReleaseWords>& release) {
    if (!release) {
        return QJsonValue::Null;
    }
    return QJsonObject{{"product", release->product},
                       {"number", double(release->number)},
                       {"version", release->version}};
}

} // namespace

QString defaultStationName() {
    const QString named = qEnvironmentVariable("TQXLOAD_STATION").trimmed();
    return named.isEmpty() ? QSysInfo::machineHostName() : named;
}

QByteArray formatLoadRecord(const LoadRecord& r) {
    QJsonValue usb = QJsonValue::Null;
    if (r.usb) {
        usb = QJsonObject{
            {"vendor_id", QStringLiteral("%1").arg(r.usb->vendorId, 4, 16, QLatin1Char('0'))},
            {"product_id", QStringLiteral("%1").arg(r.usb->productId, 4, 16, QLatin1Char('0'))},
            {"serial_number", r.usb->serialNumber},
            {"manufacturer", r.usb->manufacturer},
            {"description", r.usb->description}};
    }
    const QJsonObject firmware{{"path", r.firmwarePath},
                               {"size", r.firmwareSize ? QJsonValue(double(*r.firmwareSize))
                                                       : QJsonValue(QJsonValue::Null)},
                               {"sha256", r.firmwareSha256.isEmpty()
                                              ? QJsonValue(QJsonValue::Null)
                                              : QJsonValue(QString::fromLatin1(r.firmwareSha256))},
                               {"changed", r.firmwareChanged},
                               {"signature", signatureValue(r.firmwareSignature)}};
    const auto orNull = [](const std::optional<int>& value) {
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    };
    const QJsonValue exitCode =
        r.loaderDied ? orNull(r.loaderExitStatus) : QJsonValue(exitCodeForOutcome(r.outcome));
    const auto textOrNull = [](const QString& text) {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    const QJsonObject unit{{"serial", textOrNull(r.unitSerial)},
                           {"serial_source", textOrNull(r.unitSerialSource)}};
    const double seconds =
        r.start.isValid() && r.end.isValid() ? double(r.start.msecsTo(r.end)) / 1000.0 : 0.0;
    const QJsonObject o{{"id", r.id},
                        {"start", isoUtc(r.start)},
                        {"end", isoUtc(r.end)},
                        {"host", QSysInfo::machineHostName()},
                        {"station", r.station.isEmpty() ? defaultStationName() : r.station},
                        {"user", userName()},
                        {"slot", r.slot},
                        {"device", r.device},
                        {"usb", usb},
                        {"firmware", firmware},
                        {"release", releaseValue(r.release)},
                        {"baud", r.baud},
                        {"outcome", logNameForOutcome(r.outcome)},
                        {"exit_code", exitCode},
                        {"signal", orNull(r.loaderSignal)},
                        {"seconds", seconds},
                        {"bytes_sent", double(r.bytesSent)},
                        {"lines_sent", double(r.linesSent)},
                        {"message", r.message},
                        {"trace", r.trace},
                        {"device_text", r.deviceText},
                        {"unit", unit}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QString absoluteFirmwarePath(const QByteArray& fileName) {
    const QString path = QFile::decodeName(fileName);
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

void noteFirmwareChanges(LoadRecord& record, const QByteArray& fileName) {
    if (record.firmwareSha256.isEmpty()) {
        return;
    }
    if (!record.firmwareStamp || fileStampOf(fileName) != record.firmwareStamp) {
        record.firmwareChanged = true;
    }
}

QString logProblemMessage(const QString& path, const QString& reason) {
    return QStringLiteral("The load log %1 cannot be written (%2); loads go on without "
                          "their record. Check that the file and its folder are writable.")
        .arg(path, reason);
}

QString appendLogLine(const QString& path, const QByteArray& line) {
    const QString reason = appendLogRecord(path, line);
    return reason.isEmpty() ? QString() : logProblemMessage(path, reason);
}

namespace {

// A file just made is only there after a power cut once its folder is synced too. Done once,
// when the log is made; a folder that cannot be synced leaves the file as safe as before.
void syncFolderOf(const QByteArray& fileName) {
    const qsizetype slash = fileName.lastIndexOf('/');
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : fileName.left(slash);
    const FdCloser dir{::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) {
        ::fsync(dir.fd);
    }
}

// Opens the log for appending, refusing anything but a regular file. Non-blocking, so that a
// FIFO put in the log's place cannot hold the program. The descriptor, or why not.
int openLogForAppend(const QString& path, QString& reason) {
    if (path.isEmpty()) {
        reason = QStringLiteral("no file named");
        return -1;
    }
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        reason = QStringLiteral("not a regular file");
        return -1;
    }
    const QByteArray name = QFile::encodeName(path);
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(name.constData(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            syncFolderOf(name);
        } else if (errno == EEXIST) {
            // Made by another loader just now, or a link to a file yet to be made.
            fd = ::open(name.constData(), flags | O_CREAT, 0644);
        }
    }
    if (fd < 0) {
        reason = systemText(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        reason = systemText(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString logAppendProblem(const QString& path) {
    QString reason;
    const FdCloser file{openLogForAppend(path, reason)};
    if (file.fd < 0) {
        return reason;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        return systemText(errno);
    }
    // Room for a record, asked of the file system without changing the file's size; a file
    // system that cannot say is taken at its word.
    if (::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, st.st_size, 4096) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return systemText(errno);
    }
    return {};
}

namespace {

struct stat statOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        st.st_ino = 0;
    }
    return st;
}

// The rotated file may go when the shipper has moved past it to the log itself, or when
// nothing ships this log.
bool mayReplaceRotated(const QString& path, const struct stat& log) {
    const QString rotated = firstRotatedPath(path);
    if (!QFileInfo::exists(rotated) || !QFileInfo::exists(shipPositionPath(path))) {
        return true;
    }
    ShipPosition position;
    return readShipPosition(shipPositionPath(path), position).isEmpty() &&
           position.inode == qint64(log.st_ino) && position.device == qint64(log.st_dev);
}

} // namespace

QString appendLogRecord(const QString& path, const QByteArray& line) {
    // A few rounds at most: the log can be rotated (by us or another) between open and lock.
    for (int round = 0;; ++round) {
        QString reason;
        const FdCloser file{openLogForAppend(path, reason)};
        if (file.fd < 0) {
            return reason;
        }
        int locked = -1;
        do {
            locked = ::flock(file.fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            return systemText(errno);
        }
        // Renamed away before the lock was ours: a shipper may be done with that file already.
        struct stat st = statOf(file.fd);
        struct stat named {};
        if (round < 5 && (::stat(QFile::encodeName(path).constData(), &named) != 0 ||
                          named.st_ino != st.st_ino || named.st_dev != st.st_dev)) {
            continue;
        }
        if (round < 5 && LoadLogRotateBytes > 0 && st.st_size > 0 &&
            st.st_size + line.size() > LoadLogRotateBytes && mayReplaceRotated(path, st) &&
            ::rename(QFile::encodeName(path).constData(),
                     QFile::encodeName(firstRotatedPath(path)).constData()) == 0) {
            continue; // the record starts the new log
        }
        // Under the lock nobody else appends, so the size now is where this record starts.
        const off_t before = st.st_ino != 0 ? st.st_size : -1;
        ssize_t written = -1;
        do {
            written = ::write(file.fd, line.constData(), size_t(line.size()));
        } while (written < 0 && errno == EINTR);
        if (written != ssize_t(line.size())) {
            const int error = written < 0 ? errno : ENOSPC;
            if (written > 0 && before >= 0) {
                (void)::ftruncate(file.fd, before); // never leave half a record behind
            }
            return systemText(error);
        }
        if (::fsync(file.fd) != 0) {
            return systemText(errno);
        }
        return {};
    }
}

void completeLoadRecord(LoadRecord& record, const LoadResult& result,
                        const QByteArray& firmwareFileName, qint32 baud, const QString& traceFile) {
    record.end = wallClockUtc();
    record.usb = usbIdentityOf(record.device);
    record.firmwarePath = absoluteFirmwarePath(firmwareFileName);
    noteFirmwareChanges(record, firmwareFileName);
    record.baud = baud;
    record.outcome = result.outcome;
    record.bytesSent = result.bytesSent;
    record.linesSent = result.linesSent;
    record.message = result.message;
    record.deviceText = result.deviceText;
    const QFileInfo trace(traceFile);
    // A trace older than this load is an earlier load's: this one moved no byte.
    if (!traceFile.isEmpty() && trace.exists() &&
        trace.lastModified().toUTC() >= record.start.addSecs(-1)) {
        record.trace = trace.absoluteFilePath();
    }
}

QString defaultLoadLogPath(const QString& traceFile) {
    const QString folder = QFileInfo(traceFile).absolutePath();
    // The per-user state folder may not exist yet when a load wrote no trace.
    makePrivateFolder(folder);
    return QDir(folder).filePath(QStringLiteral("loads.jsonl"));
}

QString LoadLog::append(const LoadRecord& record) {
    lastFailure_ = appendLogRecord(path_, formatLoadRecord(record));
    if (lastFailure_.isEmpty() || failureReported_) {
        return {};
    }
    failureReported_ = true;
    return logProblemMessage(path_, lastFailure_);
}

} // namespace tqx
