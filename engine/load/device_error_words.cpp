/*
 * Searches the output's lines backwards, so the newest error wins, then cleans and shortens its
 * words.
 */
#include "load/device_error_words.h"

#include "text/safe_text.h"

#include <QList>

namespace tqx {

QString deviceErrorWords(const QByteArray& output) {
    const QList<QByteArray> lines = output.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray line = it->trimmed();
        // Lower-casing keeps the length, so the position also fits the original line.
        const qsizetype at = line.toLower().indexOf("error");
        if (at < 0) {
            continue;
        }
        QString words = safeText(line.mid(at)).simplified();
        if (words.size() > kLongestErrorWords) {
            // Searching from index 60 lets a space there keep all 60 characters; without a space,
            // the word itself is cut.
            const qsizetype space = words.lastIndexOf(u' ', kLongestErrorWords);
            words.truncate(space > 0 ? space : kLongestErrorWords);
        }
        return words;
    }
    return {};
}

} // namespace tqx
