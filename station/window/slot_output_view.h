// The selected slot's device output, as the main window's pane shows it (silver on black,
// code page 437, 80 x 15 cells), scaled to the room it is given so that it follows the window
// and the height the operator drags it to. Given less than the 15 rows of its smallest cells,
// it shows the last rows written, down to kFewestRows.
// The screens themselves are the window's; this view paints the one it is given.
#pragma once

#include "terminal_screen.h"

#include <QFont>
#include <QWidget>

namespace tqx::station {

class SlotOutputView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSmallestCell = 6;
    static constexpr int kLargestCell = 10;
    static constexpr int kFewestRows = 4;

    explicit SlotOutputView(QWidget* parent = nullptr);

    // The screen to show; nullptr shows an empty pane. The screen must outlive its showing.
    void showScreen(const TerminalScreen* screen);
    const TerminalScreen* screen() const { return screen_; }
    // The height it asks for (a splitter gives it that at first); 0: that of 8-pixel cells.
    void setPreferredHeight(int height);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int cellWidth() const;
    int cellHeight() const { return cellWidth() * 4 / 3; }
    // The first screen row shown, when fewer than all fit.
    int firstRowShown(int rowsShown) const;

    const TerminalScreen* screen_ = nullptr;
    int preferredHeight_ = 0;
    QFont font_;
};

} // namespace tqx::station
