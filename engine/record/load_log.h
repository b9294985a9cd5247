// Room record/: the load record, written once per load to the JSON Lines log. May include
// the load/, firmware/, settings/, hashing/ and files/ rooms.

// The load log: one JSON line per load, appended by every front end to one file, so that a
// bench can later tell which unit got which file.
//
// A record is written with a single write() on a file opened O_APPEND, under an exclusive
// advisory lock (flock), then fsynced: loads running in parallel never interleave their
// records, and a crash leaves whole records only (a short write is cut back off). Only a
// regular file is written to. A log that cannot be written never stops or fails a load: the
// writer says what went wrong once, and stays quiet about later failures of the same log.
#pragma once

#include "firmware/firmware_check.h"
#include "firmware/release_words.h"
#include "firmware/signature_check.h"
#include "load/load_run.h"
#include "record/file_stamp.h"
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
    QString station; // empty: TQXLOAD_STATION from the environment, else the host name
    QString device;  // as the person named it
    std::optional<UsbIdentity> usb;
    QString firmwarePath; // absolute
    // The whole file as the check before the load read it, whatever went out afterwards:
    // nothing (empty) when the load never got as far as a finished check.
    std::optional<qint64> firmwareSize;
    QByteArray firmwareSha256;              // lower-case hex
    std::optional<FileStamp> firmwareStamp; // taken just before the check
    bool firmwareChanged = false;           // the file was not the same at the load's end
    std::optional<FirmwareSignature> firmwareSignature; // a trusted key's valid signature
    std::optional<ReleaseWords> release; // the release it is, when the load followed one
    qint32 baud = 0;
    LoadOutcome outcome = LoadOutcome::PortError;
    // A loader that died without telling its result (recorded by the station): its exit status,
    // or the signal that ended it. exit_code is then what it really was, not the outcome's.
    bool loaderDied = false;
    std::optional<int> loaderExitStatus;
    std::optional<int> loaderSignal;
    qint64 bytesSent = 0;
    qint64 linesSent = 0;
    QString message;    // what the person was shown, or empty
    QString trace;      // this load's trace file; empty when none was written
    QString deviceText; // the unit's own words before the go-ahead (load/device_text.h)
    // The unit's own serial number (record/unit_serial.h) and its source ("given", "scan",
    // "banner"); both empty when the unit is not known by one.
    QString unitSerial;
    QString unitSerialSource;
};

// The record as one line of JSON, newline included. Adds this machine's host and user names,
// and the station's name.
QByteArray formatLoadRecord(const LoadRecord& record);

// The station's name a record gets when it names none: TQXLOAD_STATION (a station sets it for
// its loaders) or the host name.
QString defaultStationName();

// The firmware's absolute path, from the 8-bit file name the engine uses; empty for none.
QString absoluteFirmwarePath(const QByteArray& fileName);

// Marks the firmware changed when the file is no longer the one stamped at the check (written,
// replaced or removed since). Nothing to compare when it was never checked.
void noteFirmwareChanges(LoadRecord& record, const QByteArray& fileName);

// Fills in what the load itself tells: the end time, the USB identity of record.device, the
// path of the firmware file loaded and whether it changed since its check, the line rate it
// ran at, the outcome, the counts, the message and the device's text, and traceFile when this
// load wrote it (it is newer than the record's start).
void completeLoadRecord(LoadRecord& record, const LoadResult& result,
                        const QByteArray& firmwareFileName, qint32 baud, const QString& traceFile);

// Appends one line to the file at path as described above. Returns why it was not written, in
// a few words ("not a regular file", "No space left on device"), or empty.
//
// A log that has reached LoadLogRotateBytes (settings) is first renamed to <path>.1, under the
// lock, and the line starts a new log; never while the <path>.1 there is not yet shipped (a
// shipping position beside the log that names another file than the log; a shipper writes
// one as soon as it starts), so that rotation never takes a record from the central record.
// Without a shipping position (no shipper ever ran), an older <path>.1 is replaced.
QString appendLogRecord(const QString& path, const QByteArray& line);

// What to tell a person when a record could not be appended to the log at path for `reason`.
QString logProblemMessage(const QString& path, const QString& reason);

// appendLogRecord, with the failure told as logProblemMessage does; empty when written.
QString appendLogLine(const QString& path, const QByteArray& line);

// Why a record could not be appended to the log at path now, in a few words ("not a regular
// file", "No space left on device"); empty when it can. Creates the file when it is missing,
// and writes nothing into it.
QString logAppendProblem(const QString& path);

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
    // Why the last append failed, in a few words; empty when it wrote its record.
    const QString& lastFailure() const { return lastFailure_; }

private:
    QString path_;
    QString lastFailure_;
    bool failureReported_ = false;
};

} // namespace tqx
