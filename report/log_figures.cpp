#include "log_figures.h"

#include "record/load_row.h"

#include <QFile>
#include <QSet>
#include <algorithm>
#include <map>
#include <tuple>

namespace tqx::report {

namespace {

struct Accumulator {
    GroupFigures figures;
    QList<double> seconds; // of confirmed loads
};

void add(Accumulator& a, const LoadRow& row) {
    ++a.figures.loads;
    if (row.outcome == u"confirmed") {
        ++a.figures.confirmed;
        if (row.secondsKnown) {
            a.seconds.append(row.seconds);
        }
    } else {
        ++a.figures.failed[row.outcome];
    }
}

GroupFigures finish(Accumulator& a) {
    std::sort(a.seconds.begin(), a.seconds.end());
    a.figures.medianSeconds = percentile(a.seconds, 0.5);
    a.figures.p95Seconds = percentile(a.seconds, 0.95);
    return a.figures;
}

// Byte order of the UTF-8 text, as the database's "C" collation sorts.
bool before(const QString& a, const QString& b) {
    return a.toUtf8() < b.toUtf8();
}

struct TextKey {
    QString text;
    bool operator<(const TextKey& o) const { return before(text, o.text); }
};

} // namespace

LogFigures figuresFromLog(const QString& path, const ReportQuery& query) {
    LogFigures result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error =
            QStringLiteral("The load log %1 cannot be read (%2).").arg(path, file.errorString());
        return result;
    }
    std::map<std::tuple<QDate, TextKey, TextKey>, Accumulator> groups;
    Accumulator totals;
    std::map<std::pair<TextKey, TextKey>, SlotFailures> perSlot;
    std::map<std::pair<QString, QString>, qint64> messages;
    QSet<QUuid> seen;
    qint64 lineNo = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++lineNo;
        if (line.isEmpty()) {
            continue;
        }
        const ParsedLoadLine parsed = parseLoadLine(line);
        if (!parsed.ok) {
            result.skipped << QStringLiteral("%1, line %2: skipped, %3.")
                                  .arg(path)
                                  .arg(lineNo)
                                  .arg(parsed.problem);
            continue;
        }
        const LoadRow& row = parsed.row;
        if ((query.since.isValid() && row.start < query.since) ||
            (query.until.isValid() && row.start >= query.until) ||
            (!query.station.isEmpty() && row.host != query.station) || seen.contains(row.id)) {
            continue;
        }
        seen.insert(row.id);
        const QDateTime local = row.start.toTimeZone(query.zone);
        QString key;
        if (query.by == GroupBy::Slot) {
            key = row.slot;
        } else if (query.by == GroupBy::Firmware) {
            key = firmwareLabel(row.firmwarePath, row.firmwareSha256);
        }
        Accumulator& group = groups[{local.date(), TextKey{row.host}, TextKey{key}}];
        group.figures.day = local.date();
        group.figures.station = row.host;
        group.figures.key = key;
        add(group, row);
        add(totals, row);
        ++result.figures.loadsByHour[size_t(local.time().hour())];
        SlotFailures& slot = perSlot[{TextKey{row.host}, TextKey{row.slot}}];
        slot.station = row.host;
        slot.slot = row.slot;
        ++slot.loads;
        if (row.outcome != u"confirmed") {
            ++slot.failed;
            ++messages[{row.message.left(kFailureMessageLength), row.outcome}];
        }
    }
    for (auto& [key, group] : groups) {
        result.figures.rows.append(finish(group));
    }
    result.figures.totals = finish(totals);
    for (const auto& [key, slot] : perSlot) {
        result.figures.slotFailures.append(slot);
    }
    for (const auto& [key, count] : messages) {
        result.figures.failures.append(FailureMessage{key.first, key.second, count});
    }
    keepTopFailures(result.figures.failures);
    return result;
}

} // namespace tqx::report
