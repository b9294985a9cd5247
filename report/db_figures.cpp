#include "db_figures.h"

#include "record/pg_connection.h"
#include "yield_tally.h"

#include <QtEndian>
#include <cstring>

namespace tqx::report {

QString openReportDatabase(PgConnection& db, const QString& conninfo) {
    const QString problem = db.open(conninfo);
    if (problem.isEmpty()) {
        return {};
    }
    QString text = db.openFailureText(problem);
    text[0] = text[0].toUpper();
    return text + u'.';
}

QString olderTablesText(const PgConnection& db) {
    return QStringLiteral("The database %1 was set up by an older tqxload and lacks a column or "
                          "table of the report: run tqxload-ship --check once as the database's "
                          "owner to bring it up to date.")
        .arg(db.where());
}

namespace {

// PostgreSQL's binary COPY: a signature, flags and a header extension, then per row a field
// count and each field as its length (-1: NULL) and bytes, big-endian.
constexpr char kCopySignature[] = "PGCOPY\n\377\r\n";
constexpr qsizetype kCopySignatureLength = 11;
// Microseconds from the Unix epoch to PostgreSQL's, 2000-01-01 UTC.
constexpr qint64 kPostgresEpochUs = 946684800LL * 1000000;

enum Field {
    kStartedAt,
    kStation,
    kSlot,
    kKey,
    kFirmware,
    kOutcome,
    kSeconds,
    kFailure,
    kUnit,
    kFields
};

// The same text arrives a million times (a station, a slot, an outcome): one QString each.
// Each field remembers its last text too, since neighbouring rows often repeat it.
class TextCache {
public:
    const QString& text(QByteArrayView bytes) {
        if (last_ != nullptr && QByteArrayView(lastBytes_) == bytes) {
            return *last_;
        }
        const QByteArray key = QByteArray::fromRawData(bytes.data(), bytes.size());
        auto it = texts_.constFind(key);
        if (it == texts_.constEnd()) {
            it = texts_.insert(bytes.toByteArray(), QString::fromUtf8(bytes));
        }
        lastBytes_ = it.key();
        last_ = &*it;
        return *it;
    }

private:
    QHash<QByteArray, QString> texts_; // changes only when last_ is set anew
    QByteArray lastBytes_;
    const QString* last_ = nullptr;
};

class CopyReader {
public:
    CopyReader(YieldTally& tally) : tally_(tally) {}

    // One piece of the COPY stream, as libpq hands it over: the header comes with the first.
    bool take(QByteArrayView data) {
        if (!headerRead_) {
            if (data.size() < kCopySignatureLength + 8 ||
                std::memcmp(data.data(), kCopySignature, kCopySignatureLength) != 0) {
                return fail();
            }
            const qint32 extension = qFromBigEndian<qint32>(data.data() + kCopySignatureLength + 4);
            const qsizetype skip = kCopySignatureLength + 8 + extension;
            if (extension < 0 || skip > data.size()) {
                return fail();
            }
            data = data.sliced(skip);
            headerRead_ = true;
        }
        if (data.size() < 2) {
            return fail();
        }
        const qint16 fields = qFromBigEndian<qint16>(data.data());
        if (fields == -1) {
            return true; // the end
        }
        if (fields != kFields) {
            return fail();
        }
        std::array<QByteArrayView, kFields> value;
        std::array<bool, kFields> isNull{};
        qsizetype at = 2;
        for (int i = 0; i < kFields; ++i) {
            if (at + 4 > data.size()) {
                return fail();
            }
            const qint32 length = qFromBigEndian<qint32>(data.data() + at);
            at += 4;
            if (length < 0) {
                isNull[size_t(i)] = true;
                continue;
            }
            if (at + length > data.size()) {
                return fail();
            }
            value[size_t(i)] = data.sliced(at, length);
            at += length;
        }
        if (isNull[kStartedAt] || value[kStartedAt].size() != 8 ||
            (!isNull[kSeconds] && value[kSeconds].size() != 8)) {
            return fail();
        }
        TalliedLoad load;
        const qint64 us = qFromBigEndian<qint64>(value[kStartedAt].data()) + kPostgresEpochUs;
        load.startMs = us >= 0 ? us / 1000 : (us - 999) / 1000;
        load.station = texts_[kStation].text(value[kStation]);
        load.slot = texts_[kSlot].text(value[kSlot]);
        load.key = texts_[kKey].text(value[kKey]);
        load.firmware = texts_[kFirmware].text(value[kFirmware]);
        load.outcome = texts_[kOutcome].text(value[kOutcome]);
        if (!isNull[kSeconds]) {
            const quint64 bits = qFromBigEndian<quint64>(value[kSeconds].data());
            double seconds = 0;
            std::memcpy(&seconds, &bits, sizeof seconds);
            load.seconds = seconds;
        }
        if (!isNull[kFailure]) {
            load.failure = texts_[kFailure].text(value[kFailure]);
        }
        if (!isNull[kUnit]) {
            load.unitSerial = QString::fromUtf8(value[kUnit]); // one per unit: no cache
        }
        tally_.add(load);
        return true;
    }

    bool damaged() const { return damaged_; }

private:
    bool fail() {
        damaged_ = true;
        return false;
    }

    YieldTally& tally_;
    std::array<TextCache, kFields> texts_;
    bool headerRead_ = false;
    bool damaged_ = false;
};

QByteArray isoTime(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

} // namespace

DbFigures figuresFromDatabase(const QString& conninfo, const ReportQuery& query) {
    DbFigures result;
    PgConnection db;
    if (result.error = openReportDatabase(db, conninfo); !result.error.isEmpty()) {
        return result;
    }
    // COPY takes no parameters: the limits go in as literals the library escapes.
    QByteArrayList where;
    // From the previous span's start, when there is one: the summary compares the two.
    const QDateTime from = query.previousSince.isValid() ? query.previousSince : query.since;
    if (from.isValid()) {
        where << "started_at >= " + db.literal(isoTime(from)) + "::timestamptz";
    }
    if (query.until.isValid()) {
        where << "started_at < " + db.literal(isoTime(query.until)) + "::timestamptz";
    }
    if (!query.station.isEmpty()) {
        const QByteArray station = db.literal(query.station.toUtf8());
        if (station.isEmpty()) {
            result.error = QStringLiteral("The station name %1 cannot be sent to the database.")
                               .arg(query.station);
            return result;
        }
        where << "station = " + station;
    }
    const char* key = query.by == GroupBy::Slot       ? "coalesce(slot, '')"
                      : query.by == GroupBy::Firmware ? "firmware"
                                                      : "''";
    const QByteArray sql = "COPY (SELECT started_at, coalesce(station, ''), coalesce(slot, ''), " +
                           QByteArray(key) +
                           ", firmware, outcome, seconds, "
                           "CASE WHEN outcome <> 'confirmed' THEN coalesce(failure, '') END, "
                           "unit_serial FROM load_facts" +
                           (where.isEmpty() ? QByteArray() : " WHERE " + where.join(" AND ")) +
                           ") TO STDOUT (FORMAT binary)";

    YieldTally tally(query.zone, spanStartMs(query));
    CopyReader reader(tally);
    const PgResult r = db.copyOut(sql, [&reader](QByteArrayView row) { return reader.take(row); });
    if (reader.damaged()) {
        result.error = QStringLiteral("The database's answer could not be read (not the "
                                      "binary rows asked for).");
        return result;
    }
    if (!r.ok()) {
        if (r.sqlState() == "42P01") { // undefined table
            const PgResult loads = db.exec("SELECT to_regclass('loads') IS NOT NULL");
            result.error =
                loads.ok() && loads.value(0, 0) == "t"
                    ? QStringLiteral("The database %1 was set up by an older tqxload and lacks "
                                     "the report's table load_facts: run tqxload-ship --check "
                                     "once as the database's owner to bring it up to date.")
                          .arg(db.where())
                    : QStringLiteral("The database %1 holds no loads yet (no table loads): "
                                     "ship a log to it with tqxload-ship first.")
                          .arg(db.where());
        } else if (r.sqlState() == "42703") { // undefined column: an earlier layout
            result.error = olderTablesText(db);
        } else {
            result.error =
                QStringLiteral("The database refuses the report's query (%1).").arg(r.errorText());
        }
        return result;
    }
    result.figures = tally.finish();
    // A role granted the report before the table came reads the figures without it.
    const PgResult mayRead =
        db.exec("SELECT CASE WHEN to_regclass('load_conflicts') IS NULL THEN false ELSE "
                "has_table_privilege(to_regclass('load_conflicts'), 'SELECT') END");
    if (mayRead.ok() && mayRead.value(0, 0) == "t") {
        if (const PgResult c = db.exec("SELECT count(*) FROM load_conflicts"); c.ok()) {
            result.figures.conflicts = c.integer(0, 0);
        }
    }
    return result;
}

} // namespace tqx::report
