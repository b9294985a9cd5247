/*
 * Adds up loads, given singly or in batches that share their properties, into the figures of a
 * yield report. Both add() and addHour() pass through count(), which assigns the loads to the
 * previous or the reported span and, for the latter, hands back the list that collects their load
 * times. These lists are kept per group and firmware, so finish() can combine the same lists into
 * medians for rows, stations, firmware and the whole. addQuarter() and addSlotLoads() fill only
 * the hours of the day and the slot and failure counts. finish() comes after all loads are in.
 */
#include "yield_tally.h"

#include <algorithm>

namespace tqx::report {

namespace {

// Byte order of the UTF-8 text, as the database's "C" collation sorts (UTF-16 order differs
// only above the surrogates, so most text never converts).
bool before(const QString& a, const QString& b) {
    // In UTF-16 an emoji's surrogates sort below characters from U+E000 up, while its UTF-8 bytes
    // sort above them. Below 0xD800 both orders agree, so the strings can be compared directly.
    const auto isPlain = [](const QString& s) {
        return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0xD800; });
    };
    if (isPlain(a) && isPlain(b)) {
        return a < b;
    }
    return a.toUtf8() < b.toUtf8();
}

} // namespace

// Without a previous span the lowest possible number is returned, so no load compares as earlier
// and all count in the reported span.
qint64 spanStartMs(const ReportQuery& query) {
    return query.previousSince.isValid() ? query.since.toMSecsSinceEpoch()
                                         : std::numeric_limits<qint64>::min();
}

std::optional<qint64> limitMs(const QDateTime& t) {
    return t.isValid() ? std::optional(t.toMSecsSinceEpoch()) : std::nullopt;
}

// Converting to a zone is costly, so results are kept per minute. The division rounds down for
// times before 1970 too: -1 ms belongs to minute -1, where plain division would give minute 0.
YieldTally::Local YieldTally::localTime(qint64 startMs) {
    // Every zone's offset is whole minutes, so a minute has one local day and hour.
    const qint64 minute = startMs >= 0 ? startMs / 60000 : (startMs - 59999) / 60000;
    if (minute == lastMinute_) {
        return lastLocal_; // loads come mostly in time order
    }
    lastMinute_ = minute;
    auto it = minutes_.constFind(minute);
    if (it == minutes_.constEnd()) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(minute * 60000, zone_);
        it = minutes_.insert(minute, Local{local.date(), local.time().hour()});
    }
    lastLocal_ = *it;
    return lastLocal_;
}

// All loads of one batch share an outcome, so 12 confirmed loads add 12 to both sums and 12 that
// timed out add to the loads alone.
void YieldTally::count(SummaryFigures& s, const Alike& loads, bool previous) {
    const qint64 confirmed = loads.outcome == u"confirmed" ? loads.loads : 0;
    if (previous) {
        s.previousLoads += loads.loads;
        s.previousConfirmed += confirmed;
        return;
    }
    s.loads += loads.loads;
    s.confirmed += confirmed;
}

// Returns null for loads of the previous span, which enter only the summaries. Neither
// previousSince nor until is checked here, so loads outside both spans must be kept out
// beforehand. The pointer leads into cells_; use it before counting anything else.
QList<double>* YieldTally::count(const Alike& loads) {
    const bool previous = loads.startMs < spanStartMs_;
    // This also creates the entry of a station or firmware that had loads only in the previous
    // span, so it still appears in the summary, with 0 loads.
    count(stations_[loads.station], loads, previous);
    count(firmware_[loads.firmware], loads, previous);
    count(overall_, loads, previous);
    if (previous) {
        return nullptr;
    }
    const Local local = localTime(loads.startMs);
    const GroupKey key{local.day, loads.station, loads.key};
    GroupFigures& group = groups_[key];
    if (group.loads == 0) {
        group.day = local.day;
        group.station = loads.station;
        group.key = loads.key;
    }
    // Group and totals get the same counts, so every outcome found in a row is also in the totals,
    // where outcomeColumns() looks.
    for (GroupFigures* g : {&group, &totals_}) {
        g->loads += loads.loads;
        if (loads.outcome == u"confirmed") {
            g->confirmed += loads.loads;
        } else {
            g->failed[loads.outcome] += loads.loads;
        }
    }
    // Loads whose hours come through addQuarter() must not be counted here as well, or they would
    // appear twice in byHour_.
    if (loads.hourOfDay) {
        byHour_[size_t(local.hour)] += loads.loads;
    }
    return &cells_[CellKey{key, loads.firmware}];
}

// Loads outside Within::Rows still count in groups, summaries and latest releases, but not in the
// hours, slots or failure messages.
void YieldTally::add(const TalliedLoad& load, Within within) {
    const bool rows = within == Within::Rows;
    QList<double>* times =
        count(Alike{load.startMs, load.station, load.key, load.firmware, load.outcome, 1, rows});
    if (times == nullptr) {
        return;
    }
    // A confirmed load without a time counts for the yield but not for the median.
    if (load.seconds && load.outcome == u"confirmed") {
        times->append(*load.seconds);
    }
    // Of two loads started together, the greater label in byte order, as the database takes it.
    Latest& latest = latest_[load.station];
    // Loads may come in any order. A later load of no release replaces the label with an empty
    // one.
    if (load.startMs > latest.startMs ||
        (load.startMs == latest.startMs && before(latest.release, load.release))) {
        latest = Latest{load.startMs, load.release};
    }
    if (rows) {
        addSlotLoads(load.station, load.slot, load.outcome, load.failure, 1);
    }
}

// The single startMs sets the day and span of all these loads, so an hour must not reach across
// local midnight or the start of the span. The latest release is not updated here.
void YieldTally::addHour(const TalliedHour& hour) {
    QList<double>* times = count(Alike{hour.startMs, hour.station, hour.key, hour.firmware,
                                       hour.outcome, hour.loads, hourOfDayFromHours_});
    if (times != nullptr && hour.outcome == u"confirmed") {
        times->append(hour.seconds);
    }
}

// Checks the span itself, as it does not go through count().
void YieldTally::addQuarter(qint64 startMs, qint64 loads) {
    if (startMs >= spanStartMs_) {
        byHour_[size_t(localTime(startMs).hour)] += loads;
    }
}

// Takes no time, so only loads of the reported span belong here. Messages merge only when they are
// equal, so any shortening has to come first; one message under two outcomes stays two entries.
void YieldTally::addSlotLoads(const QString& station, const QString& slot, const QString& outcome,
                              const QString& failure, qint64 loads) {
    SlotFailures& s = slots_[SlotKey{station, slot}];
    if (s.loads == 0) {
        s.station = station;
        s.slot = slot;
    }
    s.loads += loads;
    if (outcome != u"confirmed") {
        s.failed += loads;
        failures_[FailureKey{failure, outcome}] += loads;
    }
}

// Copies the times into one shared buffer, so percentile() may reorder them without touching the
// cells. The next call overwrites the result.
QList<double>& YieldTally::gather(const Cells& cells) {
    scratch_.clear();
    for (const QList<double>* cell : cells) {
        scratch_.append(*cell);
    }
    return scratch_;
}

// A name without cells gets an empty list and so no median.
QList<SummaryFigures> YieldTally::finish(QHash<QString, SummaryFigures>& summaries,
                                         const QHash<QString, Cells>& cells) {
    QList<SummaryFigures> list;
    list.reserve(summaries.size());
    for (auto it = summaries.begin(); it != summaries.end(); ++it) {
        it->name = it.key();
        it->medianSeconds = percentile(gather(cells.value(it.key())), 0.5);
        list.append(*it);
    }
    std::sort(list.begin(), list.end(), [](const SummaryFigures& a, const SummaryFigures& b) {
        if (a.loads != b.loads) {
            return a.loads > b.loads;
        }
        if (a.previousLoads != b.previousLoads) {
            return a.previousLoads > b.previousLoads;
        }
        return before(a.name, b.name);
    });
    return list;
}

YieldFigures YieldTally::finish() {
    QHash<GroupKey, Cells> byGroup;
    QHash<QString, Cells> byStation;
    QHash<QString, Cells> byFirmware;
    Cells all;
    qsizetype times = 0;
    // The lists hold pointers into cells_, which must not change until finish() is done.
    for (auto it = cells_.cbegin(); it != cells_.cend(); ++it) {
        byGroup[it.key().group] << &*it;
        byStation[it.key().group.station] << &*it;
        byFirmware[it.key().firmware] << &*it;
        all << &*it;
        times += it->size();
    }
    // No later gathering needs more room than all times together.
    scratch_.reserve(times);

    YieldFigures f;
    f.rows.reserve(groups_.size());
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        QList<double>& values = gather(byGroup.value(it.key()));
        it->medianSeconds = percentile(values, 0.5);
        it->p95Seconds = percentile(values, 0.95);
        f.rows.append(*it);
    }
    std::sort(f.rows.begin(), f.rows.end(), [](const GroupFigures& a, const GroupFigures& b) {
        if (a.day != b.day) {
            return a.day < b.day;
        }
        if (a.station != b.station) {
            return before(a.station, b.station);
        }
        return before(a.key, b.key);
    });
    // The histogram has to be made from these values before the summaries below refill the buffer.
    QList<double>& values = gather(all);
    totals_.medianSeconds = percentile(values, 0.5);
    totals_.p95Seconds = percentile(values, 0.95);
    overall_.medianSeconds = totals_.medianSeconds;
    f.loadTimes = loadTimeHistogram(values);
    f.totals = totals_;
    f.loadsByHour = byHour_;
    for (const SlotFailures& slot : std::as_const(slots_)) {
        f.slotFailures.append(slot);
    }
    std::sort(f.slotFailures.begin(), f.slotFailures.end(),
              [](const SlotFailures& a, const SlotFailures& b) {
                  return a.station != b.station ? before(a.station, b.station)
                                                : before(a.slot, b.slot);
              });
    for (auto it = failures_.cbegin(); it != failures_.cend(); ++it) {
        f.failures.append(FailureMessage{it.key().first, it.key().second, it.value()});
    }
    keepTopFailures(f.failures);
    f.stationSummary = finish(stations_, byStation);
    // A station with no load in the reported span has no entry in latest_, which gives the empty
    // label.
    for (SummaryFigures& s : f.stationSummary) {
        s.release = latest_.value(s.name).release;
    }
    f.firmwareSummary = finish(firmware_, byFirmware);
    f.overall = overall_;
    return f;
}

} // namespace tqx::report
