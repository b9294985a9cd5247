// Text fitted to a width at word boundaries, for tiles read from a metre away: a word is never
// cut. Lines hold whole words; when the text needs more lines than allowed, the last line ends
// after its last whole word that leaves room for an ellipsis. A text of one word wider than the
// whole width is the one thing elided inside (nothing else would show of it); in a text of
// several words such a word shows as the ellipsis alone.
#pragma once

#include <QFontMetrics>
#include <QString>
#include <QStringList>

namespace tqx::station {

QStringList fitWords(const QString& text, const QFontMetrics& metrics, int width, int maxLines);

} // namespace tqx::station
