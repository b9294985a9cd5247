/*
 * Turns two clock readings into whole minutes and seconds: 125999 ms apart gives 125 s, shown as
 * 02:05.
 */
#include "elapsed_text.h"

namespace tqx {

namespace {
QString padTwo(quint32 value) {
    return QString::number(value).rightJustified(2, u'0');
}
} // namespace

QString elapsedText(quint32 now, quint32 start) {
    const quint32 elapsed = now - start;
    const quint32 seconds = elapsed / 1000u;
    return padTwo(seconds / 60u) + u':' + padTwo(seconds % 60u);
}

} // namespace tqx
