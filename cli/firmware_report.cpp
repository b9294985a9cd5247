#include "firmware_report.h"

#include <QJsonArray>

namespace tqx::cli {

namespace {

QJsonValue addressValue(const std::optional<quint64>& address) {
    return address ? QJsonValue(addressText(*address)) : QJsonValue();
}

} // namespace

QJsonObject fileEvent(const QString& path, const FirmwareCheck& check) {
    const FirmwareSummary& s = check.summary;
    QJsonArray problems;
    for (const FirmwareProblem& p : check.problems.mid(0, kProblemsShown)) {
        problems.append(p.message());
    }
    return {{"event", "file"},
            {"path", path},
            {"format", formatName(s.format)},
            {"lines", s.lines},
            {"records", s.records},
            {"data_bytes", s.dataBytes},
            {"lowest", addressValue(s.lowest)},
            {"highest", addressValue(s.highest)},
            {"start", addressValue(s.start)},
            {"line_ends", s.lineEnds()},
            {"size", s.size},
            {"sha256", s.sha256Hex()},
            {"problem_count", check.problemCount},
            {"problems", problems}};
}

QString summaryLine(const QString& path, const FirmwareCheck& check) {
    return QStringLiteral("%1: %2").arg(path, summaryText(check.summary));
}

QStringList problemLines(const FirmwareCheck& check) {
    QStringList lines;
    for (const FirmwareProblem& p : check.problems.mid(0, kProblemsShown)) {
        lines << p.message();
    }
    if (check.problemCount > kProblemsShown) {
        const qint64 more = check.problemCount - kProblemsShown;
        lines << QStringLiteral("... and %1 more problem%2 (%3 in all)")
                     .arg(more)
                     .arg(more == 1 ? "" : "s")
                     .arg(check.problemCount);
    } else if (check.problemCount > 1) {
        lines << QStringLiteral("%1 problems in all").arg(check.problemCount);
    }
    return lines;
}

} // namespace tqx::cli
