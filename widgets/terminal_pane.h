// TTerminalPane: the device-output pane of both windows (the technician's and the station's).
// Paints a TerminalScreen silver on black, each cell 6 x 8 pixels, so 80 x 15 cells fill
// 480 x 120. Takes no focus or input and sends nothing; whoever owns the port connects
// bytesReceived() to takeBytes().
#pragma once

#include "terminal_screen.h"

#include <QFont>
#include <QWidget>

namespace tqx {

class TTerminalPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCellWidth = 6;
    static constexpr int kCellHeight = 8;

    explicit TTerminalPane(QWidget* parent = nullptr);

    const TerminalScreen& screen() const { return m_screen; }
    QSize sizeHint() const override;

    // The code page 437 glyph for a byte, as the pane draws it.
    static QChar glyphFor(unsigned char code);

public slots:
    // One received batch: applied, then painted at once.
    void takeBytes(const QByteArray& batch);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TerminalScreen m_screen;
    QFont m_font;
};

} // namespace tqx
