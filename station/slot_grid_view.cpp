#include "slot_grid_view.h"

#include "slot_tile_delegate.h"

#include <QResizeEvent>
#include <QScrollBar>

namespace tqx::station {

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

bool SlotGridView::showsTiles() const {
    return model() != nullptr && model()->rowCount() >= kTilesFrom;
}

QSize SlotGridView::minimumSizeHint() const {
    return {kTileMinWidth * 2, kRowHeight * 2};
}

void SlotGridView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    fitTiles();
}

void SlotGridView::fitTiles() {
    // The room a vertical scroll bar takes is always kept, so that its coming and going never
    // changes the tile size and lays the view out again.
    const int width =
        qMax(kTileMinWidth, contentsRect().width() - verticalScrollBar()->sizeHint().width() - 1);
    // Tiles shrink to the least readable height before the view has to scroll.
    const int count = model() != nullptr ? qMax(1, model()->rowCount()) : 1;
    const int height = contentsRect().height();
    QSize size(width, qBound(kRowMinHeight, height / count, kRowHeight));
    if (showsTiles()) {
        const int columns = qMax(1, width / kTileMinWidth);
        const int rows = (count + columns - 1) / columns;
        size = QSize(width / columns, qBound(kTileMinHeight, height / rows, kTileHeight));
    }
    if (size != gridSize()) {
        delegate_->setTileSize(size);
        setGridSize(size);
    }
}

} // namespace tqx::station
