#include "yield_tally.h"

#include <algorithm>

namespace tqx::report {

namespace {

// Byte order of the UTF-8 text, as the database's "C" collation sorts (UTF-16 order differs
// only above the surrogates, so most text never converts).
bool before(const QString& a, const QString& b) {
    const auto isPlain = [](const QString& s) {
        return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0xD800; });
    };
    if (isPlain(a) && isPlain(b)) {
        return a < b;
    }
    return a.toUtf8() < b.toUtf8();
}

} // namespace

qint64 spanStartMs(const ReportQuery& query) {
    return query.previousSince.isValid() ? query.since.toMSecsSinceEpoch()
                                         : std::numeric_limits<qint64>::min();
}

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

void YieldTally::count(Accumulator& a, const TalliedLoad& load) {
    ++a.figures.loads;
    if (load.outcome == u"confirmed") {
        ++a.figures.confirmed;
        if (load.seconds) {
            a.seconds.append(*load.seconds);
        }
    } else {
        ++a.figures.failed[load.outcome];
    }
}

void YieldTally::count(Summary& s, const TalliedLoad& load, bool previous) {
    const bool confirmed = load.outcome == u"confirmed";
    if (previous) {
        ++s.figures.previousLoads;
        s.figures.previousConfirmed += confirmed ? 1 : 0;
        return;
    }
    ++s.figures.loads;
    if (confirmed) {
        ++s.figures.confirmed;
        if (load.seconds) {
            s.seconds.append(*load.seconds);
        }
    }
}

QList<SummaryFigures> YieldTally::finish(QHash<QString, Summary>& summaries) {
    QList<SummaryFigures> list;
    list.reserve(summaries.size());
    for (auto it = summaries.begin(); it != summaries.end(); ++it) {
        it->figures.name = it.key();
        it->figures.medianSeconds = percentile(it->seconds, 0.5);
        list.append(it->figures);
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

void YieldTally::add(const TalliedLoad& load) {
    const bool previous = load.startMs < spanStartMs_;
    count(stations_[load.station], load, previous);
    count(firmware_[load.firmware], load, previous);
    count(overall_, load, previous);
    if (previous) {
        return;
    }
    const Local local = localTime(load.startMs);
    Accumulator& group = groups_[GroupKey{local.day, load.station, load.key}];
    if (group.figures.loads == 0) {
        group.figures.day = local.day;
        group.figures.station = load.station;
        group.figures.key = load.key;
    }
    count(group, load);
    count(totals_, load);
    ++byHour_[size_t(local.hour)];
    firstPass_.add(load.unitSerial, load.startMs, load.outcome == u"confirmed");
    SlotFailures& slot = slots_[SlotKey{load.station, load.slot}];
    if (slot.loads == 0) {
        slot.station = load.station;
        slot.slot = load.slot;
    }
    ++slot.loads;
    if (load.outcome != u"confirmed") {
        ++slot.failed;
        ++failures_[FailureKey{load.failure, load.outcome}];
    }
}

GroupFigures YieldTally::finish(Accumulator& a) {
    a.figures.medianSeconds = percentile(a.seconds, 0.5);
    a.figures.p95Seconds = percentile(a.seconds, 0.95);
    return a.figures;
}

YieldFigures YieldTally::finish() {
    YieldFigures f;
    f.rows.reserve(groups_.size());
    for (Accumulator& group : groups_) {
        f.rows.append(finish(group));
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
    f.loadTimes = loadTimeHistogram(totals_.seconds);
    f.totals = finish(totals_);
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
    f.stationSummary = finish(stations_);
    f.firmwareSummary = finish(firmware_);
    overall_.figures.medianSeconds = percentile(overall_.seconds, 0.5);
    f.overall = overall_.figures;
    f.firstPass = firstPass_.finish();
    return f;
}

} // namespace tqx::report
