// Counts loads into the yield figures one at a time, whichever source they come from (the
// central database or a load log), so that both give the same figures for the same loads.
//
// Days and hours are taken in the report's time zone here, not by the source: a minute's local
// day and hour are looked up once and kept, which makes a million loads cheap to place.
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
    QString key;      // the slot or the firmware label when grouping by them; else empty
    QString firmware; // the firmware label, for the summary
    QString outcome;
    std::optional<double> seconds;
    QString failure;    // the message's first kFailureMessageLength characters, failed loads only
    QString unitSerial; // empty: the unit is not known by one
};

// Where the query's span starts, for a tally that also reads the previous span.
qint64 spanStartMs(const ReportQuery& query);

class YieldTally {
public:
    // Loads before spanStartMs belong to the previous span: they count in the summary's
    // comparison alone.
    explicit YieldTally(QTimeZone zone, qint64 spanStartMs = std::numeric_limits<qint64>::min())
        : zone_(std::move(zone)), spanStartMs_(spanStartMs) {}

    void add(const TalliedLoad& load);
    // The figures, each list in the order reports show it (text in byte order of its UTF-8).
    YieldFigures finish();

private:
    struct Accumulator {
        GroupFigures figures;
        QList<double> seconds; // of confirmed loads
    };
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
    using SlotKey = std::pair<QString, QString>;
    using FailureKey = std::pair<QString, QString>;

    struct Summary {
        SummaryFigures figures;
        QList<double> seconds; // of confirmed loads in the span
    };

    Local localTime(qint64 startMs);
    static void count(Summary& s, const TalliedLoad& load, bool previous);
    static QList<SummaryFigures> finish(QHash<QString, Summary>& summaries);
    static void count(Accumulator& a, const TalliedLoad& load);
    static GroupFigures finish(Accumulator& a);

    QTimeZone zone_;
    qint64 spanStartMs_;
    QHash<QString, Summary> stations_;
    QHash<QString, Summary> firmware_;
    Summary overall_;
    QHash<qint64, Local> minutes_;
    qint64 lastMinute_ = std::numeric_limits<qint64>::min();
    Local lastLocal_;
    QHash<GroupKey, Accumulator> groups_;
    Accumulator totals_;
    std::array<qint64, 24> byHour_{};
    QHash<SlotKey, SlotFailures> slots_;
    QHash<FailureKey, qint64> failures_;
    FirstPassTally firstPass_;
};

} // namespace tqx::report
