/*
 * Breaks text into lines greedily: words join the current line while its measured width allows,
 * and a full line is stored before the next word starts another. When the last permitted line is
 * full, the words left over are given up and withEllipsis shortens that line until the ellipsis
 * fits too.
 */
#include "word_fit.h"

namespace tqx::station {

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// Ends `line` so that it and the ellipsis fit, dropping whole words from its end.
QString withEllipsis(QString line, const QFontMetrics& metrics, int width) {
    while (!line.isEmpty() && metrics.horizontalAdvance(line + kEllipsis) > width) {
        const qsizetype space = line.lastIndexOf(u' ');
        // With no space left to cut at, a single word is too wide together with its ellipsis, so
        // it is cut inside.
        if (space <= 0) {
            return metrics.elidedText(line + kEllipsis, Qt::ElideRight, width);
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
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString tried = line.isEmpty() ? words[i] : line + u' ' + words[i];
        // A line's first word is taken unmeasured, so an overlong word still gets a line; its
        // width is checked when the line is stored.
        if (line.isEmpty() || metrics.horizontalAdvance(tried) <= width) {
            line = tried;
            continue;
        }
        // A maxLines of 0 or less never matches here, which leaves the number of lines unlimited.
        if (lines.size() + 1 == maxLines) {
            lines << withEllipsis(line, metrics, width);
            return lines;
        }
        lines << (metrics.horizontalAdvance(line) <= width
                      ? line
                      : metrics.elidedText(line, Qt::ElideRight, width));
        line = words[i];
    }
    if (!line.isEmpty()) {
        lines << (metrics.horizontalAdvance(line) <= width ? line
                                                           : withEllipsis(line, metrics, width));
    }
    return lines;
}

} // namespace tqx::station
