#include "window/word_fit.h"

namespace tqx::station {

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// What shows of a word wider than the line: only the text's one word may be cut inside;
// a word of several would read as another word ("sendin..."), so only the ellipsis stays.
QString tooWide(const QString& word, const QFontMetrics& metrics, int width, bool onlyWord) {
    if (onlyWord) {
        return metrics.elidedText(word, Qt::ElideRight, width);
    }
    return metrics.horizontalAdvance(kEllipsis) <= width ? kEllipsis : QString();
}

// Ends `line` so that it and the ellipsis fit, dropping whole words from its end.
QString withEllipsis(QString line, const QFontMetrics& metrics, int width, bool onlyWord) {
    while (!line.isEmpty() && metrics.horizontalAdvance(line + kEllipsis) > width) {
        const qsizetype space = line.lastIndexOf(u' ');
        if (space <= 0) {
            return tooWide(line + kEllipsis, metrics, width, onlyWord);
        }
        line.truncate(space);
        // A word ending in a dash or a colon reads better without its punctuation mark.
        while (line.endsWith(u' ') || line.endsWith(u'-') || line.endsWith(u':') ||
               line.endsWith(u',')) {
            line.chop(1);
        }
    }
    return line + kEllipsis;
}

} // namespace

QStringList fitWords(const QString& text, const QFontMetrics& metrics, int width, int maxLines) {
    const QStringList words = text.simplified().split(u' ', Qt::SkipEmptyParts);
    const bool onlyWord = words.size() == 1;
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString tried = line.isEmpty() ? words[i] : line + u' ' + words[i];
        if (line.isEmpty() || metrics.horizontalAdvance(tried) <= width) {
            line = tried;
            continue;
        }
        if (lines.size() + 1 == maxLines) {
            lines << withEllipsis(line, metrics, width, onlyWord);
            return lines;
        }
        lines << (metrics.horizontalAdvance(line) <= width
                      ? line
                      : tooWide(line, metrics, width, onlyWord));
        line = words[i];
    }
    if (!line.isEmpty()) {
        lines << (metrics.horizontalAdvance(line) <= width
                      ? line
                      : withEllipsis(line, metrics, width, onlyWord));
    }
    return lines;
}

} // namespace tqx::station
