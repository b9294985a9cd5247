#include "record/ship_position.h"

#include "hashing/sha256.h"
#include "record/file_descriptor.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr qint64 kMaxStateSize = 4096;
constexpr qint64 kFirstLineLimit = 64 * 1024;

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

QString shipPositionPath(const QString& logPath) {
    return logPath + QStringLiteral(".shipped");
}

QString readShipPosition(const QString& path, ShipPosition& position) {
    position = ShipPosition{};
    QFile file(path);
    if (!file.exists()) {
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("the shipping position %1 cannot be read (%2)")
            .arg(path, file.errorString());
    }
    const QJsonObject o = QJsonDocument::fromJson(file.read(kMaxStateSize)).object();
    const qint64 offset = o.value(QLatin1String("offset")).toInteger(-1);
    const qint64 lines = o.value(QLatin1String("lines")).toInteger(-1);
    if (offset < 0 || lines < 0) {
        // Starting over costs a re-send of what is there already; the ids make it harmless.
        return {};
    }
    position.device = o.value(QLatin1String("device")).toInteger();
    position.inode = o.value(QLatin1String("inode")).toInteger();
    position.firstLineSha256 = o.value(QLatin1String("first_line_sha256")).toString().toLatin1();
    position.offset = offset;
    position.lines = lines;
    position.database = o.value(QLatin1String("database")).toString();
    position.lastId = o.value(QLatin1String("last_id")).toString();
    return {};
}

QString writeShipPosition(const QString& path, const ShipPosition& position) {
    const QJsonObject o{{"offset", position.offset},
                        {"lines", position.lines},
                        {"device", position.device},
                        {"inode", position.inode},
                        {"first_line_sha256", QString::fromLatin1(position.firstLineSha256)},
                        {"database", position.database},
                        {"last_id", position.lastId}};
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".new";
    const auto problem = [&path](const QString& what) {
        return QStringLiteral("the shipping position %1 cannot be written (%2); records already "
                              "sent will be sent again, which is harmless")
            .arg(path, what);
    };
    {
        const FileDescriptor file{
            ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0) {
            return problem(errnoText());
        }
        if (!writeAll(file.fd, text) || ::fsync(file.fd) != 0) {
            const QString why = errnoText();
            ::unlink(temporary.constData());
            return problem(why);
        }
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const QString why = errnoText();
        ::unlink(temporary.constData());
        return problem(why);
    }
    const FileDescriptor folder{
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
        return problem(errnoText());
    }
    return {};
}

QByteArray firstLineHash(int fd) {
    QByteArray head(kFirstLineLimit, Qt::Uninitialized);
    ssize_t n = -1;
    do {
        n = ::pread(fd, head.data(), size_t(head.size()), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return {};
    }
    head.truncate(n);
    const qsizetype end = head.indexOf('\n');
    if (end >= 0) {
        head.truncate(end);
    }
    return Sha256::hash(head).toHex();
}

} // namespace tqx
