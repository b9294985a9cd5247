// TProgressGauge: the horizontal percentage gauge a transmission moves. Values are clamped
// to 0..100; the widget repaints at once, without waiting for the event loop, only when the
// shown percentage changes. Black bar on white, one-pixel frame, "n%" in the inverse colour.
#pragma once

#include "load/front_end.h"

#include <QWidget>

namespace tqx {

class TProgressGauge : public QWidget, public ProgressDisplay {
    Q_OBJECT
public:
    explicit TProgressGauge(QWidget* parent = nullptr);

    void setProgress(int percent) override;
    int progress() const { return m_progress; }
    QString text() const;
    // Width in pixels of the bar inside the frame for the current value.
    int barWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect innerRect() const;

    int m_progress = 0;
};

} // namespace tqx
