// The window's view of the slots: a grid whose columns and tile size are chosen so that every
// slot shows without scrolling, the tiles as large as the room allows: a few slots fill the
// view, dozens become compact tiles that keep the state words, the icon and the slot's name.
// Only a view too small for the smallest tiles scrolls. Arrow keys move between slots; Enter
// and double-click activate one.
#pragma once

#include <QListView>

namespace tqx::station {

class SlotTileDelegate;

// How a grid of tiles fills a view.
struct GridChoice {
    int columns = 1;
    QSize tile;
    bool scrolls = false; // even the smallest tiles do not all fit
};

// The columns and tile size for `count` tiles in `room`: of the choices where every tile fits
// at kTileMinWidth x kTileMinHeight or more, the one whose tiles hold the largest tile of the
// preferred shape (about kTileWidthPerHeight wide to high); fewer columns when two are alike.
GridChoice chooseGrid(QSize room, int count);

class SlotGridView : public QListView {
    Q_OBJECT
public:
    static constexpr int kTileMinWidth = 150;
    static constexpr int kTileMinHeight = 48;
    static constexpr double kTileWidthPerHeight = 2.4;
    // Tall enough for a compact tile's four lines: name, state words, reason, unit.
    static constexpr int kComfortableTileHeight = 82;

    explicit SlotGridView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    int columns() const { return choice_.columns; }
    // The height at which `count` tiles across `width` are all kComfortableTileHeight high.
    static int comfortableHeight(int width, int count);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // With the keyboard focus the grid is ringed as a focused button is (focus_ring_style.h):
    // the tiles' own selection shows which tile, the ring that the keys go to the tiles.
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void fitTiles();

    SlotTileDelegate* delegate_ = nullptr;
    GridChoice choice_;
};

} // namespace tqx::station
