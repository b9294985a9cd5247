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
        return unitSaid.isEmpty() ? QStringLiteral("Unit refused: set it aside")
                                  : QStringLiteral("Unit refused (%1): set it aside").arg(unitSaid);
    case LoadOutcome::TimedOut:
        return QStringLiteral("No answer: re-seat the unit and its cable, then load again");
    case LoadOutcome::PortError:
        return QStringLiteral("Port lost: re-seat the cable, then load again");
    case LoadOutcome::FileProblem:
        return QStringLiteral("Firmware file problem: call the line engineer");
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
