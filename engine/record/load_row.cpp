#include "record/load_row.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace tqx {

namespace {

// Derives the id of a record written before records carried one.
const QUuid kOldRecordNamespace(QStringLiteral("6c1e0f4e-31a9-4d5b-9a57-5d0f1c3e7b21"));

// PostgreSQL's text and jsonb refuse the NUL character; it can only come from a damaged file.
QString cleanText(QString text) {
    return text.replace(QChar(0), QChar::ReplacementCharacter);
}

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

QJsonValue textOrNull(const QJsonValue& v) {
    return v.isString() ? QJsonValue(cleanText(v.toString())) : QJsonValue(QJsonValue::Null);
}

// Columns the indexes hold are kept short enough for an index entry; the record column keeps
// the whole text.
QJsonValue shortTextOrNull(const QJsonValue& v, qsizetype most) {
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

// A time the column takes: ISO 8601 with its zone, in years PostgreSQL stores.
QDateTime timeOf(const QJsonValue& v) {
    if (!v.isString()) {
        return {};
    }
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid() || t.timeSpec() == Qt::LocalTime || t.date().year() < 1 ||
        t.date().year() > 9999) {
        return {};
    }
    return t.toUTC();
}

QJsonValue timeOrNull(const QDateTime& t) {
    return t.isValid() ? QJsonValue(t.toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

ParsedLoadLine parseWhole(const QByteArray& line) {
    ParsedLoadLine parsed;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError) {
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
        parsed.problem = QStringLiteral("no valid start time");
        return parsed;
    }
    const QJsonValue outcome = r.value(QLatin1String("outcome"));
    if (!outcome.isString() || outcome.toString().isEmpty()) {
        parsed.problem = QStringLiteral("no outcome");
        return parsed;
    }

    const QJsonObject firmware = r.value(QLatin1String("firmware")).toObject();
    const QJsonValue seconds = r.value(QLatin1String("seconds"));
    const bool secondsKnown = seconds.isDouble() && std::isfinite(seconds.toDouble());
    QJsonObject c;
    c.insert(QLatin1String("id"), row.id.toString(QUuid::WithoutBraces));
    c.insert(QLatin1String("started_at"), timeOrNull(row.start));
    c.insert(QLatin1String("ended_at"), timeOrNull(timeOf(r.value(QLatin1String("end")))));
    c.insert(QLatin1String("host"), shortTextOrNull(r.value(QLatin1String("host")), 128));
    c.insert(QLatin1String("user_name"), textOrNull(r.value(QLatin1String("user"))));
    c.insert(QLatin1String("slot"), shortTextOrNull(r.value(QLatin1String("slot")), 128));
    c.insert(QLatin1String("device"), textOrNull(r.value(QLatin1String("device"))));
    c.insert(QLatin1String("usb"), objectOrNull(r.value(QLatin1String("usb"))));
    c.insert(QLatin1String("firmware_path"),
             shortTextOrNull(firmware.value(QLatin1String("path")), 200));
    c.insert(QLatin1String("firmware_size"), int64OrNull(firmware.value(QLatin1String("size"))));
    c.insert(QLatin1String("firmware_sha256"), textOrNull(firmware.value(QLatin1String("sha256"))));
    c.insert(QLatin1String("firmware_changed"),
             boolOrNull(firmware.value(QLatin1String("changed"))));
    c.insert(QLatin1String("firmware_signature"),
             objectOrNull(firmware.value(QLatin1String("signature"))));
    c.insert(QLatin1String("baud"), int32OrNull(r.value(QLatin1String("baud"))));
    c.insert(QLatin1String("outcome"), shortTextOrNull(outcome, 64));
    c.insert(QLatin1String("exit_code"), int32OrNull(r.value(QLatin1String("exit_code"))));
    c.insert(QLatin1String("signal"), int32OrNull(r.value(QLatin1String("signal"))));
    c.insert(QLatin1String("seconds"), secondsKnown ? seconds : QJsonValue(QJsonValue::Null));
    c.insert(QLatin1String("bytes_sent"), int64OrNull(r.value(QLatin1String("bytes_sent"))));
    c.insert(QLatin1String("lines_sent"), int64OrNull(r.value(QLatin1String("lines_sent"))));
    c.insert(QLatin1String("message"), textOrNull(r.value(QLatin1String("message"))));
    c.insert(QLatin1String("trace"), textOrNull(r.value(QLatin1String("trace"))));
    c.insert(QLatin1String("device_text"), textOrNull(r.value(QLatin1String("device_text"))));
    c.insert(QLatin1String("record"), cleanValue(r));

    row.host = c.value(QLatin1String("host")).toString();
    row.slot = c.value(QLatin1String("slot")).toString();
    row.firmwarePath = c.value(QLatin1String("firmware_path")).toString();
    row.firmwareSha256 = c.value(QLatin1String("firmware_sha256")).toString();
    row.outcome = c.value(QLatin1String("outcome")).toString();
    row.seconds = secondsKnown ? seconds.toDouble() : 0.0;
    row.message = c.value(QLatin1String("message")).toString();
    row.columns = c;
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
    return parsed;
}

} // namespace tqx
