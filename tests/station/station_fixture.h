// Shared by the station tests: a firmware file of valid S-records, and the load log read back.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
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

inline QList<QJsonObject> logRecords(const QString& path) {
    QList<QJsonObject> records;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return records;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.isEmpty()) {
            records << QJsonDocument::fromJson(line).object();
        }
    }
    return records;
}

} // namespace station_fixture
