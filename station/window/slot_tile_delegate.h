// Paints one slot of the window's slot view: a tile tinted by its state's tone, with the
// state's icon, its words in a large face, the reason or next step, the load's progress and
// elapsed time, the unit's serial and banner and the slot's counts. A tile much wider than high
// is laid out as a row; a small one is compact: icon, name and the unit's serial over the state
// words (and the next step where it has room); a failed compact tile's big words are its step
// ("Set aside"), its reason under them. A failure nobody has seen flashes a frame along the
// edge, clear of the text. The state words are never cut: their face
// shrinks to fit, down to kSmallestStatePixels; the serial shows whole or not at all (the tool
// tip has it). Reads the slot from the SlotListModel it is given.
#pragma once

#include "window/slot_look.h"

#include <QStyledItemDelegate>

namespace tqx::station {

class SlotTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every tile has this size; the view decides it from its width and the slot count.
    void setTileSize(QSize size) { tileSize_ = size; }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    static constexpr int kSmallestStatePixels = 12;
    struct StateWords {
        QRect rect;
        QFont font;
    };
    // Where a slot drawn in `cell` puts `words` (its state, "Loading 42 %"), in which face.
    static StateWords stateWordsIn(const QRect& cell, const QFont& base, const QString& words);
    // Draws the slot's tile in cell; returns the unit's serial as drawn there: whole, or empty
    // where it had no room. With `drawn`, each line of text of a compact tile is added to it as
    // it was drawn.
    static QString paintSlot(QPainter& painter, const QRect& cell, const QFont& font,
                             const QPalette& palette, const SlotStatus& status, qint64 elapsedMs,
                             bool selected, bool flashOn, QStringList* drawn = nullptr);

private:
    QSize tileSize_{240, 128};
};

} // namespace tqx::station
