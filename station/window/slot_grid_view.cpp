#include "window/slot_grid_view.h"

#include "window/focus_ring_style.h"
#include "window/slot_tile_delegate.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

namespace tqx::station {

namespace {
constexpr int kLayoutSlack = 4;
}

GridChoice chooseGrid(QSize room, int count) {
    count = qMax(1, count);
    GridChoice best;
    double bestScore = -1;
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        const int width = room.width() / columns;
        const int height = room.height() / rows;
        if (width < SlotGridView::kTileMinWidth) {
            break; // more columns only make them narrower
        }
        if (height < SlotGridView::kTileMinHeight) {
            continue;
        }
        const double score = qMin(double(width), height * SlotGridView::kTileWidthPerHeight);
        if (score > bestScore) {
            bestScore = score;
            best = {columns, QSize(width, height), false};
        }
    }
    if (bestScore < 0) {
        const int columns = qMax(1, room.width() / SlotGridView::kTileMinWidth);
        best = {columns,
                QSize(qMax(SlotGridView::kTileMinWidth, room.width() / columns),
                      SlotGridView::kTileMinHeight),
                true};
    }
    return best;
}

SlotGridView::SlotGridView(QWidget* parent) : QListView(parent) {
    delegate_ = new SlotTileDelegate(this);
    setItemDelegate(delegate_);
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setSpacing(0);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(false);
}

void SlotGridView::setModel(QAbstractItemModel* model) {
    QListView::setModel(model);
    if (model != nullptr) {
        connect(model, &QAbstractItemModel::modelReset, this, &SlotGridView::fitTiles);
        connect(model, &QAbstractItemModel::rowsInserted, this, &SlotGridView::fitTiles);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &SlotGridView::fitTiles);
    }
    fitTiles();
}

int SlotGridView::comfortableHeight(int width, int count) {
    // The grid's own choice of columns decides: the least height at which it makes them tall
    // enough.
    const int most = qMax(1, count) * kComfortableTileHeight;
    int height = kComfortableTileHeight;
    while (height < most && chooseGrid(QSize(width - kLayoutSlack, height), count).tile.height() <
                                kComfortableTileHeight) {
        height += 4;
    }
    return height + 2 * kLayoutSlack;
}

QSize SlotGridView::minimumSizeHint() const {
    return {kTileMinWidth * 2, kTileMinHeight * 2};
}

void SlotGridView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (hasFocus()) {
        QPainter painter(viewport());
        const int width = FocusRingStyle::kWidth;
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), width));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(viewport()->rect())
                             .adjusted(width / 2.0, width / 2.0, -width / 2.0, -width / 2.0));
    }
}

void SlotGridView::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    viewport()->update();
}

void SlotGridView::focusOutEvent(QFocusEvent* event) {
    QListView::focusOutEvent(event);
    viewport()->update();
}

void SlotGridView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    fitTiles();
}

void SlotGridView::fitTiles() {
    // The room without scroll bars; only a choice that scrolls gives up a scroll bar's width,
    // so its coming never lays the view out again.
    // The list's own layout takes a pixel or two past its grid; without them kept free, the
    // last row would call a scroll bar for them.
    QSize room = maximumViewportSize() - QSize(kLayoutSlack, kLayoutSlack);
    const int count = model() != nullptr ? model()->rowCount() : 0;
    GridChoice choice = chooseGrid(room, count);
    if (choice.scrolls) {
        room.rwidth() -= verticalScrollBar()->sizeHint().width();
        choice = chooseGrid(room, count);
        choice.scrolls = true;
    }
    choice_ = choice;
    // A grid chosen to fit has no use for a scroll bar, and one left over from a smaller view
    // would take the width the grid was chosen for.
    setVerticalScrollBarPolicy(choice.scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    if (choice.tile != gridSize()) {
        delegate_->setTileSize(choice.tile);
        setGridSize(choice.tile);
    }
}

} // namespace tqx::station
