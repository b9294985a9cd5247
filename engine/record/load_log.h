// Room record/: the load record, written once per load to the JSON Lines log. May include
// load/ and firmware/.

// The load log: one JSON line per load, appended by every front end to one file, so that a
// bench can later tell which unit got which file.
//
// A record is written with a single write() on a file opened O_APPEND, under an exclusive
// advisory lock (flock), then fsynced: loads running in parallel never interleave their
// records, and a crash leaves whole records only (a short write is cut back off). Only a
// regular file is written to. A log that cannot be written never stops or fails a load: the
// writer says what went wrong once, and stays quiet about later failures of the same log.
#pragma once

#include "firmware/signature_check.h"
#include "load/load_run.h"
#include "usb_identity.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace tqx {

struct LoadRecord {
    // Unique per load, so that a record shipped or read twice still counts once.
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDateTime start; // when the load began, UTC
    QDateTime end;   // when it ended, UTC
    QString slot;    // the station's slot name; empty outside the station
    QString device;  // as the person named it
    std::optional<UsbIdentity> usb;
    QString firmwarePath;               // absolute
    std::optional<qint64> firmwareSize; // nothing when the file could not be seen
    QByteArray firmwareSha256;          // hex of the bytes actually read; empty when unknown
    std::optional<FirmwareSignature> firmwareSignature; // a trusted key's valid signature
    qint32 baud = 0;
    LoadOutcome outcome = LoadOutcome::PortError;
    qint64 bytesSent = 0;
    qint64 linesSent = 0;
    QString message; // what the person was shown, or empty
    QString trace;   // this load's trace file; empty when none was written
};

// The record as one line of JSON, newline included. Adds this machine's host and user names.
QByteArray formatLoadRecord(const LoadRecord& record);

// The firmware's absolute path and its size now, from the 8-bit file name the engine uses.
void describeFirmware(LoadRecord& record, const QByteArray& fileName);

// Fills in what the load itself tells: the end time, the USB identity of record.device, the
// firmware named by FirmwareFileName, the line rate in force, the outcome, the counts and the
// message, and traceFile when this load wrote it (it is newer than the record's start).
void completeLoadRecord(LoadRecord& record, const LoadResult& result, const QString& traceFile);

// Appends one line to the file at path as described above; the problem in words, or empty.
QString appendLogLine(const QString& path, const QByteArray& line);

// loads.jsonl in the folder where the front end's traces go; the folder is made (0700) when
// missing.
QString defaultLoadLogPath(const QString& traceFile);

class LoadLog {
public:
    explicit LoadLog(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // Appends the record. Returns what to tell the person when this is the first time this
    // log could not be written; empty when written, or when the failure was already told.
    QString append(const LoadRecord& record);

private:
    QString path_;
    bool failureReported_ = false;
};

} // namespace tqx
