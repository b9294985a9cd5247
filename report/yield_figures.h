// The yield report's figures, the same whichever source they come from: the central database
// (figures computed there, by its indexes) or a load log read here.
//
// Days and hours are in the report's time zone (this machine's, or TZ). Yield is confirmed
// loads over all loads; load times (median, 95th percentile, interpolated) are those of
// confirmed loads.
#pragma once

#include "first_pass.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QTimeZone>
#include <array>
#include <optional>

namespace tqx::report {

enum class GroupBy { Station, Slot, Firmware, Release };

struct ReportQuery {
    QDateTime since; // invalid: from the first record
    QDateTime until; // exclusive; invalid: to the last
    QString station; // empty: every station (its Station= name, else its host)
    GroupBy by = GroupBy::Station;
    QTimeZone zone = QTimeZone::systemTimeZone();
    // The span of the same length just before since, for the summary's change; invalid when
    // there is no since to measure from.
    QDateTime previousSince;
};

// Sets previousSince: the span runs from since to until, or to now when until is not given.
void setPreviousSpan(ReportQuery& query, const QDateTime& now);

struct GroupFigures {
    QDate day;       // invalid for totals
    QString station; // empty for totals
    QString key;     // slot, firmware or release with --by; else empty (also: no release)
    qint64 loads = 0;
    qint64 confirmed = 0;
    QMap<QString, qint64> failed; // by outcome
    std::optional<double> medianSeconds;
    std::optional<double> p95Seconds;
};

struct SlotFailures {
    QString station;
    QString slot;
    qint64 loads = 0;
    qint64 failed = 0;
};

struct FailureMessage {
    QString message;
    QString outcome;
    qint64 count = 0;
};

// A station's or a firmware's figures over the whole span, and the previous span's.
struct SummaryFigures {
    QString name;
    qint64 loads = 0;
    qint64 confirmed = 0;
    std::optional<double> medianSeconds; // of confirmed loads
    qint64 previousLoads = 0;
    qint64 previousConfirmed = 0;
    // A station's: the release of its latest load in the span; empty when that load followed
    // none, or there was none.
    QString release;
};

// Load times of confirmed loads in bins of equal width from `from`; the last bin also holds
// the few slowest loads beyond it, so that one stray load does not squeeze the rest.
struct LoadTimeHistogram {
    double from = 0;
    double width = 1;
    QList<qint64> counts;
};

struct YieldFigures {
    QList<GroupFigures> rows; // by day, station, key
    GroupFigures totals;
    std::array<qint64, 24> loadsByHour{};
    QList<SlotFailures> slotFailures;      // by station, slot
    QList<FailureMessage> failures;        // most frequent first, at most kTopFailures
    QList<SummaryFigures> stationSummary;  // most loads first, then by name
    QList<SummaryFigures> firmwareSummary; // likewise
    SummaryFigures overall;
    LoadTimeHistogram loadTimes;
    // Records the database kept aside because their id was already another record's (all of
    // them, not only the span's); none from a log, or when this role may not read them.
    std::optional<qint64> conflicts;
    FirstPassYield firstPass; // of the loads whose units carry a serial
};

// A line on the records kept aside, for the text and the page; empty when there are none.
QString conflictsText(const YieldFigures& figures);

// Bins for these load times (any order; reorders them); empty counts when there are none.
LoadTimeHistogram loadTimeHistogram(QList<double>& seconds);

inline constexpr int kTopFailures = 10;
// Failure messages count alike when they begin alike for this long (as the database's index
// holds them).
inline constexpr int kFailureMessageLength = 300;
// A message's first kFailureMessageLength characters, counted as the database counts them (by
// code point, so an astral character is one and never split).
QString failureMessageKey(const QString& message);

// The outcomes other than "confirmed" that a load log names, in the order reports show them.
const QStringList& failureOutcomes();
// Those, then any other outcome the figures hold.
QStringList outcomeColumns(const YieldFigures& figures);

// Most frequent first (ties by message, then outcome, in byte order); the first kTopFailures.
void keepTopFailures(QList<FailureMessage>& failures);

double yieldPercent(const GroupFigures& g);
// Yield over the span, over the previous span, and the change in percentage points; none
// where there were no loads to count (or no previous span).
std::optional<double> summaryYield(const SummaryFigures& s);
std::optional<double> previousYield(const SummaryFigures& s, const ReportQuery& query);
std::optional<double> yieldChange(const SummaryFigures& s, const ReportQuery& query);
// Linear interpolation between the closest ranks. Reorders values (partly sorts them).
std::optional<double> percentile(QList<double>& values, double fraction);

QString groupByName(GroupBy by);
// The firmware as reports name it: file name and the start of its SHA-256.
QString firmwareLabel(const QString& path, const QString& sha256);
// A record's release as reports name it ("TQX520 release 42 (2.11.0)"), as the database's
// tqxload_release_label does; empty when it is no release object.
QString releaseLabel(const QJsonValue& release);
// A release as a row shows it: the label, or words for loads of no release.
QString releaseText(const QString& label);

// The version of --json's object: 2 added the summary; 3 counts the first pass at each unit's
// first load on record, not its first load in the span; 4 names each station's release in
// force and groups by release.
inline constexpr int kReportJsonSchema = 4;

// The figures as JSON, for --json and for tests.
QJsonObject figuresToJson(const ReportQuery& query, const YieldFigures& figures,
                          const QString& source);

} // namespace tqx::report
