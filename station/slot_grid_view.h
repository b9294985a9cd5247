// The window's view of the slots: large rows while there are few, a grid of tiles from
// kTilesFrom slots on, sized to the view's width. Arrow keys move between slots; Enter and
// double-click activate one.
#pragma once

#include <QListView>

namespace tqx::station {

class SlotTileDelegate;

class SlotGridView : public QListView {
    Q_OBJECT
public:
    static constexpr int kTilesFrom = 16;
    static constexpr int kRowHeight = 86;
    static constexpr int kRowMinHeight = 70;
    static constexpr int kTileMinWidth = 240;
    static constexpr int kTileHeight = 130;
    static constexpr int kTileMinHeight = 108;

    explicit SlotGridView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    // True when the slots show as tiles rather than rows.
    bool showsTiles() const;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitTiles();

    SlotTileDelegate* delegate_ = nullptr;
};

} // namespace tqx::station
