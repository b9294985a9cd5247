// One line of the load log read back as a record: checked, with each field in the type the
// central table's column has, for the shipper and for the yield report.
//
// A line is refused only when it cannot stand for a load: not a JSON object, or no valid
// start time (2000 to 2100) or outcome. A field of the wrong type becomes "unknown" (null) and
// the line is kept; so do a load time outside 0 to 86,400 seconds and an end time outside 2000
// to 2100, each with a note; the whole record also travels as it was, so nothing in it is lost. A
// line from before records had an id gets one derived from its bytes, so that sending it twice
// still counts it once.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace tqx {

struct LoadRow {
    QUuid id;
    QDateTime start; // UTC
    QString host;
    QString station; // as the record names it, else its host
    QString slot;
    QString firmwarePath;
    QString firmwareSha256;
    QString outcome;
    bool secondsKnown = false;
    double seconds = 0;
    QString message;
    QString unitSerial; // empty: the unit is not known by one
    QString unitSerialSource;
    QJsonValue release; // the record's release object, when the load followed a release
    // Every column of the central table by its name, as one JSON object's text, ready for
    // jsonb_populate_recordset.
    QByteArray columns;
};

struct ParsedLoadLine {
    bool ok = false;
    QString problem;    // why the line was refused
    qint64 skipped = 0; // bytes of an unfinished record before the one that was read
    QStringList notes;  // values taken as unknown, and why
    LoadRow row;
};

// Reads one log line (without its newline). A line that begins with the remains of a record
// cut short by a crash, followed by a whole record, yields that record.
ParsedLoadLine parseLoadLine(const QByteArray& line);

} // namespace tqx
