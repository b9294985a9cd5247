/*
 * Paints a terminal screen as a grid of character cells sized to the widget. cellWidth is the base
 * measure: cell height, the number of rows and the font size all follow from it at each paint.
 * When not all rows fit, firstRowShown picks the part that ends at the latest output. The screen
 * is only pointed to, never copied or changed.
 */
#include "window/slot_output_view.h"

#include "terminal_pane.h"

#include <QPaintEvent>
#include <QPainter>

namespace tqx::station {

SlotOutputView::SlotOutputView(QWidget* parent) : QWidget(parent) {
    font_ = QFont(QStringLiteral("Monospace"));
    font_.setStyleHint(QFont::TypeWriter);
    font_.setFixedPitch(true);
    // Promises Qt that every pixel gets painted, which is why paintEvent fills with black even
    // when there is no screen.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SlotOutputView::setPreferredHeight(int height) {
    preferredHeight_ = height;
    updateGeometry();
}

void SlotOutputView::showScreen(const TerminalScreen* screen) {
    // The view gets no notice when the screen's cells change; a repaint must be requested then.
    screen_ = screen;
    update();
}

// Cells are 3 wide to 4 high, and the tighter direction decides. At 640 x 300 with 80 x 15 cells
// the width allows 8 and the height 15, so cells are 8 wide.
int SlotOutputView::cellWidth() const {
    const int byWidth = width() / TerminalScreen::kColumns;
    const int byHeight = height() * 3 / (4 * TerminalScreen::kRows);
    return qBound(kSmallestCell, qMin(byWidth, byHeight), kLargestCell);
}

QSize SlotOutputView::sizeHint() const {
    // Cells of 8 pixels: readable, and the slots keep most of a small screen.
    const int usual = TerminalScreen::kRows * 8 * 4 / 3;
    return {TerminalScreen::kColumns * 8, preferredHeight_ > 0 ? preferredHeight_ : usual};
}

QSize SlotOutputView::minimumSizeHint() const {
    return {TerminalScreen::kColumns * kSmallestCell, kFewestRows * kSmallestCell * 4 / 3};
}

// The last row is the cursor's or a lower one with text. With 15 rows, 6 shown and the last at 9,
// rows 4 to 9 appear. Needs a screen, and rowsShown no greater than kRows.
int SlotOutputView::firstRowShown(int rowsShown) const {
    int last = screen_->cursorRow();
    for (int r = TerminalScreen::kRows - 1; r > last; --r) {
        if (!screen_->row(r).trimmed().isEmpty()) {
            last = r;
            break;
        }
    }
    return qBound(0, last + 1 - rowsShown, TerminalScreen::kRows - rowsShown);
}

void SlotOutputView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update(); // the cells follow the size
}

void SlotOutputView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (screen_ == nullptr) {
        return;
    }
    const int w = cellWidth();
    const int h = cellHeight();
    const int left = qMin(4, width() - TerminalScreen::kColumns * w);
    const int rowsShown = qBound(1, height() / h, int(TerminalScreen::kRows));
    const int first = firstRowShown(rowsShown);
    font_.setPixelSize(h);
    painter.setFont(font_);
    painter.setPen(QColor(0xC0, 0xC0, 0xC0));
    for (int r = first; r < first + rowsShown; ++r) {
        for (int c = 0; c < TerminalScreen::kColumns; ++c) {
            const unsigned char code = screen_->cell(r, c);
            if (code == static_cast<unsigned char>(TerminalScreen::kBlank)) {
                continue;
            }
            const QRect cell(left + c * w, (r - first) * h, w, h);
            // Each glyph is clipped to its own cell, so one wider than the cell cannot spill into
            // its neighbours.
            painter.setClipRect(cell);
            painter.drawText(cell, Qt::AlignCenter, QString(TTerminalPane::glyphFor(code)));
        }
    }
}

} // namespace tqx::station
