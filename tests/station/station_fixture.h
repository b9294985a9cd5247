// Shared by the station tests: a firmware file of valid S-records, the load log read back, and
// the loader processes a station runs, seen through /proc.
#pragma once

#include "load_log_records.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace station_fixture {

// `lines` S1 data records of 16 bytes and an S9 end record, CR LF line ends.
inline QByteArray sRecords(int lines) {
    QByteArray text;
    for (int i = 0; i < lines; ++i) {
        const int address = i * 16;
        QByteArray bytes;
        bytes.append(char(0x13)).append(char(address >> 8)).append(char(address & 0xFF));
        for (int b = 0; b < 16; ++b) {
            bytes.append(char((i + b) & 0xFF));
        }
        unsigned sum = 0;
        for (const char c : bytes) {
            sum += quint8(c);
        }
        bytes.append(char(~sum & 0xFF));
        text += "S1" + bytes.toHex().toUpper() + "\r\n";
    }
    return text + "S9030000FC\r\n";
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The tqxload-cli processes whose parent is `parent`.
inline QList<qint64> loadersOf(qint64 parent) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        const QList<QByteArray> after = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (text.contains("(tqxload-cli)") && after.size() > 1 &&
            after.at(1).toLongLong() == parent) {
            found << entry.toLongLong();
        }
    }
    return found;
}

// Still running: there, and not a zombie waiting for a parent to reap it.
inline bool processRunning(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    return !text.mid(text.lastIndexOf(')') + 2).startsWith('Z');
}

// Bytes the process has written so far (to the device, its events, its files).
inline qint64 bytesWrittenBy(qint64 pid) {
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("wchar: ")) {
            return line.mid(7).toLongLong();
        }
    }
    return -1;
}

} // namespace station_fixture
