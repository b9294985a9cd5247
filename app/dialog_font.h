// The classic dialog font every window of ours uses: "MS Sans Serif" 8 point, which falls
// back to the platform's sans-serif face at 8 point where it is not installed.
#pragma once

#include <QFont>

namespace tqx {

inline QFont classicDialogFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

} // namespace tqx
