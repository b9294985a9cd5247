/*
 * Lets the underlying style draw first, then strokes the ring on top, so nothing that style paints
 * in the same call can cover it. Two overrides are needed because a push button is drawn as a
 * control and a line edit's frame as a primitive; other elements pass through unchanged.
 */
#include "window/focus_ring_style.h"

#include <QPainter>
#include <QStyleOption>

namespace tqx::station {

namespace {

void drawRing(const QStyleOption& option, QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The Active colour group is named outright, so the ring keeps its colour when the window is
    // inactive.
    QPen pen(option.palette.color(QPalette::Active, QPalette::Highlight), FocusRingStyle::kWidth);
    // Mitred joins keep the corners square.
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen of two pixels is centred on the line: one pixel in from the edge keeps both inside.
    painter.drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
    painter.restore();
}

} // namespace

void FocusRingStyle::drawControl(ControlElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_PushButton && option != nullptr && painter != nullptr &&
        (option->state & State_HasFocus)) {
        drawRing(*option, *painter);
    }
}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_FrameLineEdit && option != nullptr && painter != nullptr &&
        (option->state & State_HasFocus)) {
        drawRing(*option, *painter);
    }
}

} // namespace tqx::station
