/*
 * Fills a QPalette with fixed dark colours and returns it by value; nothing is applied here, so
 * the caller decides what it takes effect on.
 */
#include "window/station_palette.h"

#include <QColor>

namespace tqx::station {

QPalette stationDarkPalette() {
    QPalette p;
    const QColor window(0x26, 0x26, 0x26);
    const QColor text(0xe8, 0xe8, 0xe8);
    const QColor dimmed(0x80, 0x80, 0x80);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x1a, 0x1a, 0x1a));
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x56, 0xb4, 0xe9));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    // The two-argument setColor() calls above write a role for the disabled group too, so this has
    // to come after them: run earlier, the light text would replace the dimmed one.
    for (const auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
        p.setColor(QPalette::Disabled, role, dimmed);
    }
    return p;
}

} // namespace tqx::station
