#include "failure_advice.h"

#include "text/safe_text.h"

#include <QList>

namespace tqx::station {

namespace {

// A line of a unit's error report is short; anything longer is cut at a word.
constexpr qsizetype kLongestWords = 60;

} // namespace

QString nextStepAfter(LoadOutcome outcome, const QString& unitSaid) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        return {};
    case LoadOutcome::DeviceError:
        // The unit answered and said no: another try on the same unit says no again.
        return unitSaid.isEmpty() ? QStringLiteral("Set it aside: unit refused")
                                  : QStringLiteral("Set it aside: unit refused (%1)").arg(unitSaid);
    case LoadOutcome::TimedOut:
        return QStringLiteral("Re-seat the unit and its cable, load again: no answer");
    case LoadOutcome::PortError:
        return QStringLiteral("Re-seat the cable, load again: port lost");
    case LoadOutcome::FileProblem:
        return QStringLiteral("Call the line engineer: firmware file problem");
    case LoadOutcome::Interrupted:
        break;
    }
    return QStringLiteral("load it again");
}

QString unitErrorWords(const QByteArray& output) {
    const QList<QByteArray> lines = output.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray line = it->trimmed();
        const qsizetype at = line.toLower().indexOf("error");
        if (at < 0) {
            continue;
        }
        QString words = safeText(line.mid(at)).simplified();
        if (words.size() > kLongestWords) {
            words.truncate(words.lastIndexOf(u' ', kLongestWords) > 0
                               ? words.lastIndexOf(u' ', kLongestWords)
                               : kLongestWords);
        }
        return words;
    }
    return {};
}

} // namespace tqx::station
