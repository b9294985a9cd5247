/*
 * Turns one log line into a checked row. The line is parsed as JSON, its id, start time and
 * outcome decide whether it is accepted, and the other fields pass through small helpers that give
 * a value of the right type or null. The result then takes two paths: plain members of LoadRow for
 * code that reads them directly, and one JSON object's text, built up by ColumnWriter, for the
 * database. A line refused as a whole is searched for a later place where a complete record
 * starts. No state is kept between calls, so lines can be parsed in any order.
 */
#include "record/load_row.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace tqx {

namespace {

// Derives the id of a record written before records carried one.
const QUuid kOldRecordNamespace(QStringLiteral("6c1e0f4e-31a9-4d5b-9a57-5d0f1c3e7b21"));

// PostgreSQL's text and jsonb refuse the NUL character; it can only come from a damaged file.
QString cleanText(QString text) {
    return text.replace(QChar(0), QChar::ReplacementCharacter);
}

// Recurses through objects and arrays, so that nested strings and also the keys are cleaned;
// numbers, booleans and null come back unchanged. Two keys that become equal by cleaning end up as
// one, with the later value.
QJsonValue cleanValue(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return cleanText(value.toString());
    case QJsonValue::Object: {
        QJsonObject o;
        const QJsonObject in = value.toObject();
        for (auto it = in.begin(); it != in.end(); ++it) {
            o.insert(cleanText(it.key()), cleanValue(it.value()));
        }
        return o;
    }
    case QJsonValue::Array: {
        QJsonArray a;
        for (const QJsonValue& v : value.toArray()) {
            a.append(cleanValue(v));
        }
        return a;
    }
    default:
        return value;
    }
}

// A number or a missing field gives null, not its text. An empty string is still a string and
// stays empty.
QJsonValue textOrNull(const QJsonValue& v) {
    return v.isString() ? QJsonValue(cleanText(v.toString())) : QJsonValue(QJsonValue::Null);
}

// Columns the indexes hold are kept short enough for an index entry; the record column keeps
// the whole text.
QJsonValue shortTextOrNull(const QJsonValue& v, qsizetype most) {
    // The limit counts QString's UTF-16 units, not bytes: 128 units of three-byte characters still
    // make 384 bytes of UTF-8.
    const QJsonValue text = textOrNull(v);
    return text.isString() && text.toString().size() > most ? QJsonValue(text.toString().left(most))
                                                            : text;
}

QJsonValue objectOrNull(const QJsonValue& v) {
    return v.isObject() ? cleanValue(v) : QJsonValue(QJsonValue::Null);
}

QJsonValue boolOrNull(const QJsonValue& v) {
    return v.isBool() ? v : QJsonValue(QJsonValue::Null);
}

// A whole number within [low, high], else null: the column's type would refuse anything else.
QJsonValue integerOrNull(const QJsonValue& v, double low, double high) {
    if (!v.isDouble()) {
        return QJsonValue::Null;
    }
    const double d = v.toDouble();
    // These tests come before the cast, because converting a double outside the range of qint64 is
    // undefined. With the 32-bit bounds, 1.5 fails the floor test and 3000000000 the upper bound,
    // and both give null.
    if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) {
        return QJsonValue::Null;
    }
    return QJsonValue(qint64(d));
}

QJsonValue int32OrNull(const QJsonValue& v) {
    return integerOrNull(v, -2147483648.0, 2147483647.0);
}

QJsonValue int64OrNull(const QJsonValue& v) {
    // Whole numbers a double holds exactly; the log never writes larger counts.
    return integerOrNull(v, -9007199254740992.0, 9007199254740992.0);
}

// A time a load can have run at: ISO 8601 with its zone, from 2000 to 2100.
QDateTime timeOf(const QJsonValue& v) {
    if (!v.isString()) {
        return {};
    }
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    // A text without a zone parses as local time, which would mean another moment on another
    // machine, so it is refused: "2024-05-01T10:00:00" gives nothing, while the same text with "Z"
    // or "+02:00" is taken.
    if (!t.isValid() || t.timeSpec() == Qt::LocalTime) {
        return {};
    }
    // The year is judged after the conversion: 2000-01-01T00:30:00+01:00 is still 1999 in UTC and
    // is refused.
    const QDateTime utc = t.toUTC();
    return utc.date().year() < 2000 || utc.date().year() > 2100 ? QDateTime() : utc;
}

constexpr double kMostSeconds = 86400;

QJsonValue timeOrNull(const QDateTime& t) {
    return t.isValid() ? QJsonValue(t.toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

// The row is written as JSON text straight away: a QJsonObject per row, copied into an array and
// serialised again, cost the shipper more than the database's insert.
class ColumnWriter {
public:
    // The first column has to come through here, since an empty out_ is what brings the opening
    // brace. The name is written unescaped and so must be a plain literal.
    void add(const char* name, const QJsonValue& value) {
        out_ += out_.isEmpty() ? "{\"" : ",\"";
        out_ += name;
        out_ += "\":";
        write(value);
    }
    // Puts the text in as it is, so json must be one complete JSON value. The comma is
    // unconditional, which is why at least one add() has to come first.
    void addRaw(const char* name, const QByteArray& json) {
        out_ += ",\"";
        out_ += name;
        out_ += "\":";
        out_ += json;
    }
    // Moves the text out, so the writer is used up afterwards: call it once, after the last
    // column.
    QByteArray finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    void write(const QJsonValue& value) {
        switch (value.type()) {
        case QJsonValue::String:
            writeString(value.toString());
            break;
        case QJsonValue::Bool:
            out_ += value.toBool() ? "true" : "false";
            break;
        case QJsonValue::Double:
            // The shortest digits that read back as the same double, so whole numbers let through
            // by int64OrNull lose nothing on the way.
            out_ += QByteArray::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
            break;
        case QJsonValue::Object:
            out_ += QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
            break;
        default:
            out_ += "null";
            break;
        }
    }
    void writeString(const QString& text) {
        static const char kHex[] = "0123456789abcdef";
        out_ += '"';
        // Works on the UTF-8 bytes. Those of a multi-byte character are all 0x80 or above, so they
        // match none of the tests below and pass through together.
        for (const char c : text.toUtf8()) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (u < 0x20) {
                out_ += "\\u00";
                out_ += kHex[u >> 4];
                out_ += kHex[u & 15];
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    QByteArray out_;
};

// The record as the log holds it, when the database reads it as this program does: valid
// UTF-8, no \u escapes (those may stand for characters PostgreSQL refuses, such as NUL) and
// no raw control bytes (JSON allows none, and the database says so).
bool recordTextAsWritten(const QByteArray& line) {
    return QByteArrayView(line).isValidUtf8() && !line.contains("\\u") &&
           std::none_of(line.cbegin(), line.cend(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Leaves at the first thing a record can't do without, with problem set and ok still false; the
// row may then be partly filled and must not be used. After the outcome check nothing refuses the
// line any more: odd values become null, some with a note.
ParsedLoadLine parseWhole(const QByteArray& line) {
    ParsedLoadLine parsed;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError) {
        // Qt counts the offset from 0, the message from 1.
        parsed.problem = QStringLiteral("not a JSON record (%1 at byte %2)")
                             .arg(error.errorString())
                             .arg(error.offset + 1);
        return parsed;
    }
    if (!doc.isObject()) {
        parsed.problem = QStringLiteral("not a JSON object");
        return parsed;
    }
    const QJsonObject r = doc.object();
    LoadRow& row = parsed.row;

    const QJsonValue idValue = r.value(QLatin1String("id"));
    // Only a missing key leads to a derived id. It is a name-based UUID over the line's bytes, so
    // equal bytes give an equal id. An id that is null or a number reads as an empty string here,
    // gives a null UUID and has the line refused.
    if (idValue.isUndefined()) {
        row.id = QUuid::createUuidV5(kOldRecordNamespace, line);
    } else {
        row.id = QUuid::fromString(idValue.toString());
        if (row.id.isNull()) {
            parsed.problem = QStringLiteral("its id is not a UUID");
            return parsed;
        }
    }
    row.start = timeOf(r.value(QLatin1String("start")));
    if (!row.start.isValid()) {
        parsed.problem = QStringLiteral("no valid start time (one from 2000 to 2100)");
        return parsed;
    }
    const QJsonValue outcome = r.value(QLatin1String("outcome"));
    if (!outcome.isString() || outcome.toString().isEmpty()) {
        parsed.problem = QStringLiteral("no outcome");
        return parsed;
    }

    // A missing firmware, or one that is no object, gives an empty object, so the lookups below
    // find nothing and their columns become null.
    const QJsonObject firmware = r.value(QLatin1String("firmware")).toObject();
    const QJsonValue seconds = r.value(QLatin1String("seconds"));
    const bool secondsKnown =
        seconds.isDouble() && seconds.toDouble() >= 0 && seconds.toDouble() <= kMostSeconds;
    // Only a number out of range is worth a note; a missing or non-numeric value becomes unknown
    // without one.
    if (seconds.isDouble() && !secondsKnown) {
        parsed.notes << QStringLiteral("seconds %1 is no load time (0 to %2); taken as unknown")
                            .arg(seconds.toDouble())
                            .arg(kMostSeconds);
    }
    const QJsonValue endValue = r.value(QLatin1String("end"));
    const QDateTime end = timeOf(endValue);
    // An absent, empty or non-text end is passed over quietly, as a plain unknown.
    if (!end.isValid() && endValue.isString() && !endValue.toString().isEmpty()) {
        parsed.notes << QStringLiteral("the end time is not one from 2000 to 2100; taken as "
                                       "unknown");
    }
    const QJsonValue host = shortTextOrNull(r.value(QLatin1String("host")), 128);
    const QJsonValue station = shortTextOrNull(r.value(QLatin1String("station")), 128);
    const QJsonValue slot = shortTextOrNull(r.value(QLatin1String("slot")), 128);
    const QJsonValue firmwarePath = shortTextOrNull(firmware.value(QLatin1String("path")), 200);
    const QJsonValue firmwareSha256 = textOrNull(firmware.value(QLatin1String("sha256")));
    const QJsonValue outcomeText = shortTextOrNull(outcome, 64);
    const QJsonValue message = textOrNull(r.value(QLatin1String("message")));
    const QJsonObject unit = r.value(QLatin1String("unit")).toObject();
    QJsonValue unitSerial = shortTextOrNull(unit.value(QLatin1String("serial")), 128);
    // toString() of a null value is empty, so a missing serial, one of the wrong type and an empty
    // one all end up null. The source below is dropped with it, so that it never stands without a
    // serial.
    if (unitSerial.toString().isEmpty()) {
        unitSerial = QJsonValue::Null;
    }
    const QJsonValue unitSerialSource =
        unitSerial.isNull() ? QJsonValue(QJsonValue::Null)
                            : shortTextOrNull(unit.value(QLatin1String("serial_source")), 32);

    // jsonb_populate_recordset matches these names to the table's columns and ignores those it
    // doesn't know, so a misspelt name would leave its column null without any error. A new column
    // has to be added to the shipper's insert statement too.
    ColumnWriter c;
    c.add("id", row.id.toString(QUuid::WithoutBraces));
    c.add("started_at", timeOrNull(row.start));
    c.add("ended_at", timeOrNull(end));
    c.add("host", host);
    c.add("user_name", textOrNull(r.value(QLatin1String("user"))));
    c.add("slot", slot);
    c.add("device", textOrNull(r.value(QLatin1String("device"))));
    c.add("usb", objectOrNull(r.value(QLatin1String("usb"))));
    c.add("firmware_path", firmwarePath);
    c.add("firmware_size", int64OrNull(firmware.value(QLatin1String("size"))));
    c.add("firmware_sha256", firmwareSha256);
    c.add("firmware_changed", boolOrNull(firmware.value(QLatin1String("changed"))));
    c.add("firmware_signature", objectOrNull(firmware.value(QLatin1String("signature"))));
    c.add("baud", int32OrNull(r.value(QLatin1String("baud"))));
    c.add("outcome", outcomeText);
    c.add("exit_code", int32OrNull(r.value(QLatin1String("exit_code"))));
    c.add("signal", int32OrNull(r.value(QLatin1String("signal"))));
    c.add("seconds", secondsKnown ? seconds : QJsonValue(QJsonValue::Null));
    c.add("bytes_sent", int64OrNull(r.value(QLatin1String("bytes_sent"))));
    c.add("lines_sent", int64OrNull(r.value(QLatin1String("lines_sent"))));
    c.add("message", message);
    c.add("trace", textOrNull(r.value(QLatin1String("trace"))));
    c.add("device_text", textOrNull(r.value(QLatin1String("device_text"))));
    c.add("station", station);
    c.add("unit_serial", unitSerial);
    c.add("unit_serial_source", unitSerialSource);
    // By now the line has parsed as an object, which makes it the complete value addRaw needs.
    c.addRaw("record",
             recordTextAsWritten(line)
                 ? line
                 : QJsonDocument(cleanValue(r).toObject()).toJson(QJsonDocument::Compact));

    row.host = host.toString();
    // The fallback to the host is for readers of the row; the station column written above keeps
    // its null.
    row.station =
        station.isString() && !station.toString().isEmpty() ? station.toString() : row.host;
    row.slot = slot.toString();
    row.firmwarePath = firmwarePath.toString();
    row.firmwareSha256 = firmwareSha256.toString();
    row.outcome = outcomeText.toString();
    row.secondsKnown = secondsKnown;
    // 0.0 is also a valid load time, so seconds means something only together with secondsKnown.
    row.seconds = secondsKnown ? seconds.toDouble() : 0.0;
    row.message = message.toString();
    row.unitSerial = unitSerial.toString();
    row.unitSerialSource = unitSerialSource.toString();
    row.release = r.value(QLatin1String("release"));
    row.columns = c.finish();
    parsed.ok = true;
    return parsed;
}

} // namespace

ParsedLoadLine parseLoadLine(const QByteArray& line) {
    ParsedLoadLine parsed = parseWhole(line);
    if (parsed.ok) {
        return parsed;
    }
    // A crash mid-append leaves part of a record with no line end, and the next record is
    // appended right after it: keep that record, the first whole object from some "{" on.
    for (qsizetype from = line.indexOf("{\"", 1); from > 0; from = line.indexOf("{\"", from + 1)) {
        ParsedLoadLine tail = parseWhole(line.mid(from));
        if (tail.ok) {
            tail.skipped = from;
            return tail;
        }
    }
    // No tail was a record: the problem told is that of the line as a whole, not of the last try.
    return parsed;
}

} // namespace tqx
