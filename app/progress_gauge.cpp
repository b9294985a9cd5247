#include "progress_gauge.h"

#include <QPainter>
#include <algorithm>

namespace tqx {

TProgressGauge::TProgressGauge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TProgressGauge::setProgress(int percent) {
    const int clamped = std::clamp(percent, 0, 100);
    if (clamped == m_progress)
        return;
    m_progress = clamped;
    // The transmission loop may not return to the event loop for a while; show it now.
    repaint();
}

QString TProgressGauge::text() const {
    return QString::asprintf("%d%%", m_progress);
}

QRect TProgressGauge::innerRect() const {
    return rect().adjusted(1, 1, -1, -1);
}

int TProgressGauge::barWidth() const {
    return static_cast<int>(static_cast<qint64>(innerRect().width()) * m_progress / 100);
}

void TProgressGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(Qt::black);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));

    const QRect inner = innerRect();
    const QRect bar(inner.left(), inner.top(), barWidth(), inner.height());
    const QRect rest(bar.right() + 1, inner.top(), inner.width() - bar.width(), inner.height());
    painter.fillRect(rest, Qt::white);
    painter.fillRect(bar, Qt::black);

    // The text twice, each copy clipped to the part whose colour it inverts.
    painter.setFont(font());
    if (!rest.isEmpty()) {
        painter.setClipRect(rest);
        painter.setPen(Qt::black);
        painter.drawText(inner, Qt::AlignCenter, text());
    }
    if (!bar.isEmpty()) {
        painter.setClipRect(bar);
        painter.setPen(Qt::white);
        painter.drawText(inner, Qt::AlignCenter, text());
    }
}

} // namespace tqx
