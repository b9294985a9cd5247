// Counts loads into the yield figures, one at a time or an hour's alike at once, whichever
// source they come from (the central database, its rollups, or a load log), so that all give
// the same figures for the same loads.
//
// Days and hours are taken in the report's time zone here, not by the source: a minute's local
// day and hour are looked up once and kept, which makes a million loads cheap to place.
// Each confirmed load's time is kept once, in the cell of its day, station, firmware and key;
// the medians of rows, stations, firmware and the whole span gather the cells they cover.
#pragma once

#include "yield_figures.h"

#include <QHash>
#include <QTimeZone>
#include <limits>
#include <optional>

namespace tqx::report {

struct TalliedLoad {
    qint64 startMs = 0; // UTC, milliseconds since the epoch
    QString station;    // the record's station, or its host when it names none
    QString slot;
    QString key;      // the slot, firmware or release label when grouping by them; else empty
    QString firmware; // the firmware label, for the summary
    QString release;  // the release label; empty for none
    QString outcome;
    std::optional<double> seconds;
    QString failure; // the message's first kFailureMessageLength characters, failed loads only
};

// Loads alike, as the database's rollups give them: of one station, firmware and outcome (and
// release or slot) in one hour, or in the hours of one local day, with the times of those
// confirmed.
struct TalliedHour {
    qint64 startMs = 0; // the hour's or the local day's start, UTC
    QString station;
    QString key; // the slot, firmware or release label when grouping by it; else empty
    QString firmware;
    QString outcome;
    qint64 loads = 0;
    QList<double> seconds; // of the confirmed loads that tell their time
};

// Where the query's span starts, for a tally that also reads the previous span.
qint64 spanStartMs(const ReportQuery& query);
// A query's limit in milliseconds since the epoch; none when not given.
std::optional<qint64> limitMs(const QDateTime& t);

class YieldTally {
public:
    // Loads before spanStartMs belong to the previous span: they count in the summary's
    // comparison alone.
    explicit YieldTally(QTimeZone zone, qint64 spanStartMs = std::numeric_limits<qint64>::min())
        : zone_(std::move(zone)), spanStartMs_(spanStartMs) {}

    // A load; within rollups, one whose hour of day and slot the rollups already counted
    // (one of an hour that holds a local midnight, for a zone not whole hours from UTC).
    enum class Within { Rows, Rollups };
    void add(const TalliedLoad& load, Within within = Within::Rows);
    // Loads alike; their local day (and hour, unless hoursOfDayByQuarter()) is that of their
    // start, so they must all lie within it.
    void addHour(const TalliedHour& hour);
    // From now on hours' loads count no hour of day: addQuarter gives it, for zones whose
    // offset is not whole hours.
    void hoursOfDayByQuarter() { hourOfDayFromHours_ = false; }
    // A UTC quarter hour's loads, for the loads by hour of day alone.
    void addQuarter(qint64 startMs, qint64 loads);
    // The span's loads of one slot, outcome and failure message (empty for confirmed loads),
    // for the figures per slot and message.
    void addSlotLoads(const QString& station, const QString& slot, const QString& outcome,
                      const QString& failure, qint64 loads);
    // The figures, each list in the order reports show it (text in byte order of its UTF-8).
    YieldFigures finish();

private:
    struct Local {
        QDate day;
        int hour = 0;
    };
    struct GroupKey {
        QDate day;
        QString station;
        QString key;
        bool operator==(const GroupKey&) const = default;
        friend size_t qHash(const GroupKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.day, k.station, k.key);
        }
    };
    struct CellKey {
        GroupKey group;
        QString firmware;
        bool operator==(const CellKey&) const = default;
        friend size_t qHash(const CellKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.group, k.firmware);
        }
    };
    using SlotKey = std::pair<QString, QString>;
    using FailureKey = std::pair<QString, QString>;
    using Cells = QList<const QList<double>*>;

    // Loads alike (one load, or an hour's), counted; their times go to cell.
    struct Alike {
        qint64 startMs = 0;
        const QString& station;
        const QString& key;
        const QString& firmware;
        const QString& outcome;
        qint64 loads = 0;
        bool hourOfDay = true; // counted in the loads by hour of day here
    };

    // The cell for these loads' times; none for the previous span's.
    QList<double>* count(const Alike& loads);
    Local localTime(qint64 startMs);
    static void count(SummaryFigures& s, const Alike& loads, bool previous);
    QList<SummaryFigures> finish(QHash<QString, SummaryFigures>& summaries,
                                 const QHash<QString, Cells>& cells);
    // The cells' times in one list, in scratch_ (the percentiles reorder it).
    QList<double>& gather(const Cells& cells);

    QTimeZone zone_;
    qint64 spanStartMs_;
    QHash<QString, SummaryFigures> stations_;
    QHash<QString, SummaryFigures> firmware_;
    SummaryFigures overall_;
    QHash<qint64, Local> minutes_;
    qint64 lastMinute_ = std::numeric_limits<qint64>::min();
    Local lastLocal_;
    QHash<GroupKey, GroupFigures> groups_;
    QHash<CellKey, QList<double>> cells_; // times of confirmed loads
    GroupFigures totals_;
    std::array<qint64, 24> byHour_{};
    QHash<SlotKey, SlotFailures> slots_;
    QHash<FailureKey, qint64> failures_;
    QList<double> scratch_;
    bool hourOfDayFromHours_ = true;
    // Each station's latest load in the span, and its release.
    struct Latest {
        qint64 startMs = std::numeric_limits<qint64>::min();
        QString release;
    };
    QHash<QString, Latest> latest_;
};

} // namespace tqx::report
