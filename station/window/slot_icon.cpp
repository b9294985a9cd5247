/*
 * Draws a slot's state icon in two layers: first a filled disc or a ring in the tone, then the
 * mark that tells the state, laid over it. All measures are fractions of the box's width, so one
 * set of numbers serves every tile size. The caller's painter settings are saved first and
 * restored at the end.
 */
#include "window/slot_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace tqx::station {

void paintSlotIcon(QPainter& p, const QRectF& box, SlotIcon icon, const QColor& tone) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double s = box.width();
    // Both axes scale by the width, so the box is expected to be square: in a box 20 wide, at(0.5,
    // 0.25) lies 10 right of and 5 below its top left corner.
    const auto at = [&box, s](double x, double y) {
        return QPointF(box.left() + x * s, box.top() + y * s);
    };
    const QRectF disc = box.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04);
    const bool filled = icon == SlotIcon::Loading || icon == SlotIcon::Confirmed ||
                        icon == SlotIcon::Failed || icon == SlotIcon::Stopped ||
                        icon == SlotIcon::Starting;
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(tone);
        p.drawEllipse(disc);
    } else {
        // The floor of 2 keeps small rings visible: 20 * 0.09 would give only 1.8.
        QPen ring(tone, qMax(2.0, s * 0.09));
        if (icon == SlotIcon::Waiting) {
            ring.setStyle(Qt::DashLine);
        }
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        // A pen straddles its outline, so the ring is drawn further in to keep its outer half
        // within the disc.
        p.drawEllipse(disc.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05));
    }
    // Dark marks on orange, white on the deeper tones: both stay visible.
    const QColor mark = icon == SlotIcon::Stopped ? QColor(Qt::black) : QColor(Qt::white);
    QPen pen(mark, qMax(2.0, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case SlotIcon::Confirmed:
        p.drawPolyline(QPolygonF{at(0.28, 0.52), at(0.44, 0.68), at(0.73, 0.35)});
        break;
    case SlotIcon::Failed:
        p.drawLine(at(0.33, 0.33), at(0.67, 0.67));
        p.drawLine(at(0.67, 0.33), at(0.33, 0.67));
        break;
    case SlotIcon::Loading:
        p.drawLine(at(0.5, 0.26), at(0.5, 0.72));
        p.drawPolyline(QPolygonF{at(0.32, 0.54), at(0.5, 0.72), at(0.68, 0.54)});
        break;
    case SlotIcon::Starting:
        p.setPen(Qt::NoPen);
        p.setBrush(mark);
        for (const double x : {0.3, 0.5, 0.7}) {
            p.drawEllipse(at(x, 0.5), s * 0.065, s * 0.065);
        }
        break;
    case SlotIcon::Stopped:
        p.setPen(Qt::NoPen);
        p.setBrush(mark);
        p.drawRect(QRectF(at(0.34, 0.34), at(0.66, 0.66)));
        break;
    case SlotIcon::Ready:
        p.setPen(Qt::NoPen);
        p.setBrush(tone);
        p.drawEllipse(at(0.5, 0.5), s * 0.14, s * 0.14);
        break;
    case SlotIcon::Absent:
        // Nothing is filled behind this stroke, so it takes the tone instead of the white mark
        // colour.
        p.setPen(QPen(tone, qMax(2.0, s * 0.09), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(at(0.25, 0.75), at(0.75, 0.25));
        break;
    case SlotIcon::Waiting:
        break;
    }
    p.restore();
}

} // namespace tqx::station
