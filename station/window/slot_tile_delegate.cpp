#include "window/slot_tile_delegate.h"

#include "text/safe_text.h"
#include "window/slot_icon.h"
#include "window/slot_list_model.h"
#include "window/word_fit.h"

#include <QPainter>
#include <QPainterPath>

namespace tqx::station {

namespace {

constexpr int kGap = 3;    // between tiles, on each side
constexpr int kBand = 10;  // the tone's band along a tile's edge
constexpr int kRadius = 6; // of a tile's corners
constexpr int kFrame = 4;  // the flash of a failure nobody has seen, along the tile's edge

QString minutesSeconds(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QFont face(const QFont& base, int pixels, bool bold) {
    QFont f(base);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// One line of text in rect, ended after a whole word when it does not fit.
void drawLine(QPainter& p, const QRect& rect, const QFont& font, const QColor& color,
              const QString& text, Qt::Alignment align = Qt::AlignLeft,
              QStringList* drawn = nullptr) {
    p.setFont(font);
    p.setPen(color);
    const QString shown = fitWords(text, QFontMetrics(font), rect.width(), 1).value(0);
    p.drawText(rect, int(align | Qt::AlignVCenter), shown);
    if (drawn != nullptr && !shown.isEmpty()) {
        *drawn << shown;
    }
}

// Text in as many lines as rect holds, broken between words.
void drawWrapped(QPainter& p, const QRect& rect, const QFont& font, const QColor& color,
                 const QString& text, QStringList* drawn = nullptr) {
    const QFontMetrics metrics(font);
    const int lineHeight = metrics.lineSpacing();
    const int most = qMax(1, rect.height() / lineHeight);
    const QStringList lines = fitWords(text, metrics, rect.width(), most);
    if (lines.size() <= 1) {
        drawLine(p, rect, font, color, text, Qt::AlignLeft, drawn);
        return;
    }
    p.setFont(font);
    p.setPen(color);
    int top = rect.top() + (rect.height() - int(lines.size()) * lineHeight) / 2;
    for (const QString& line : lines) {
        p.drawText(QRect(rect.left(), top, rect.width(), lineHeight),
                   int(Qt::AlignLeft | Qt::AlignVCenter), line);
        top += lineHeight;
    }
    if (drawn != nullptr) {
        *drawn << lines;
    }
}

void drawBar(QPainter& p, const QRectF& rect, int percent, const QColor& tone, const QColor& text) {
    QColor track = text;
    track.setAlphaF(0.18f);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    QRectF done = rect;
    done.setWidth(rect.width() * qBound(0, percent, 100) / 100.0);
    if (done.width() > 0) {
        p.setBrush(tone);
        p.drawRoundedRect(done, rect.height() / 2, rect.height() / 2);
    }
}

QString countsText(const SlotStatus& s) {
    return QStringLiteral("%1 confirmed, %2 failed").arg(s.confirmed).arg(s.failed);
}

QString unitText(const SlotStatus& s) {
    const QString banner = deviceTextHeadline(s.deviceText);
    return banner.isEmpty() ? QString() : QStringLiteral("Unit: %1").arg(banner);
}

// The unit's serial as it fits in width: with its "S/N" where there is room, bare where only
// it fits, and not at all where it would be cut (the tool tip has it whole).
QString serialThatFits(const QString& serial, const QFontMetrics& metrics, int width) {
    if (serial.isEmpty()) {
        return {};
    }
    const QString labelled = QStringLiteral("S/N %1").arg(serial);
    if (metrics.horizontalAdvance(labelled) <= width) {
        return labelled;
    }
    return metrics.horizontalAdvance(serial) <= width ? serial : QString();
}

// The unit line: the serial whole, then as much of the banner as fits after it, cut at a word.
// Returns the serial as drawn.
QString drawUnitLine(QPainter& p, const QRect& rect, const QFont& font, const QColor& color,
                     const SlotStatus& s, QStringList* drawn = nullptr) {
    const QFontMetrics metrics(font);
    const QString serial = serialThatFits(safeText(s.unitSerial), metrics, rect.width());
    if (serial.isEmpty()) {
        drawLine(p, rect, font, color, unitText(s), Qt::AlignLeft, drawn);
        return serial;
    }
    drawLine(p, rect, font, color, serial, Qt::AlignLeft, drawn);
    const int used =
        metrics.horizontalAdvance(serial) + metrics.horizontalAdvance(QStringLiteral("  "));
    const QString banner = deviceTextHeadline(s.deviceText);
    // A banner squeezed to its first word or two says nothing: it shows where it has room.
    if (!banner.isEmpty() &&
        rect.width() - used >= metrics.horizontalAdvance(QStringLiteral("M")) * 8) {
        drawLine(p, rect.adjusted(used, 0, 0, 0), font, color, banner, Qt::AlignLeft, drawn);
    }
    return serial;
}

struct TileParts {
    const SlotStatus& status;
    SlotLook look;
    QString elapsed;
    QColor text;
    QColor dim;
    QColor tone;
    QString serialShown = {};     // the unit's serial as the tile drew it
    QStringList* drawn = nullptr; // every line of text as drawn, when wanted
};

enum class TileKind { Compact, Tile, Row };

TileKind tileKind(const QRect& area) {
    if (area.height() < 100 || area.width() < 220) {
        return TileKind::Compact;
    }
    // A row puts name, state and counts side by side: only a wide tile has room for that.
    return area.width() > 3 * area.height() && area.width() >= 640 ? TileKind::Row : TileKind::Tile;
}

// Larger tiles (few slots) get larger faces, up to a point past which words only waste room.
double faceScale(const QRect& area, TileKind kind) {
    if (kind == TileKind::Row) {
        return qBound(1.0, area.height() / 86.0, 1.3); // a row's state words need its width
    }
    return qBound(1.0, area.height() / 128.0, 1.8);
}

int scaled(int pixels, double scale) {
    return int(pixels * scale);
}

// A compact tile's text stays clear of the failure's flash along its edge.
QRect compactContent(const QRect& area) {
    return area.adjusted(kBand / 2 + 8, kFrame + 1, -(kFrame + 1), -(kFrame + 1));
}

// A compact tile's lines of text: name, state words, then the next step and the unit where
// there is room for them.
int compactLines(const QRect& content) {
    return content.height() >= 64 ? 4 : content.height() >= 54 ? 3 : 2;
}

// The state words' box and their largest size in each kind of tile.
std::pair<QRect, int> stateBox(const QRect& area, TileKind kind) {
    const double f = faceScale(area, kind);
    switch (kind) {
    case TileKind::Row: {
        const QRect c = area.adjusted(kBand + 12, 6, -12, -6);
        const int icon = qMin(scaled(48, f), c.height() - 8);
        const int nameLeft = c.left() + icon + 14;
        const int nameWidth = qBound(150, c.width() / 4, 320);
        const int countsWidth = 170;
        const int stateLeft = nameLeft + nameWidth + 16;
        return {
            QRect(stateLeft, c.top(), c.right() - countsWidth - 16 - stateLeft, c.height() * 5 / 9),
            scaled(26, f)};
    }
    case TileKind::Tile: {
        const QRect c = area.adjusted(10, kBand + 6, -10, -6);
        const int line = c.height() / 4;
        return {QRect(c.left(), c.top() + line, c.width(), line + 4), scaled(21, f)};
    }
    case TileKind::Compact:
        break;
    }
    const QRect c = compactContent(area);
    if (compactLines(c) == 4) {
        // The state words keep a line as tall as in three; the small lines give way.
        const int state = c.height() * 3 / 10;
        return {QRect(c.left(), c.top() + c.height() / 4, c.width(), state), qMin(18, state)};
    }
    const int line = c.height() / compactLines(c);
    return {QRect(c.left(), c.top() + line, c.width(), line), qMin(18, line)};
}

QFont fitted(const QFont& base, int pixels, const QString& words, int width) {
    QFont f = face(base, pixels, true);
    while (pixels > SlotTileDelegate::kSmallestStatePixels &&
           QFontMetrics(f).horizontalAdvance(words) > width) {
        f.setPixelSize(--pixels);
    }
    return f;
}

SlotTileDelegate::StateWords stateWordsInArea(const QRect& area, const QFont& base,
                                              const QString& words) {
    const auto [rect, pixels] = stateBox(area, tileKind(area));
    return {rect, fitted(base, pixels, words, rect.width())};
}

// Wide: icon | name, device, unit | state words, detail, bar | elapsed and counts.
void paintRow(QPainter& p, const QRect& area, const QFont& base, TileParts& t) {
    const double f = faceScale(area, TileKind::Row);
    const QRect c = area.adjusted(kBand + 12, 6, -12, -6);
    const int icon = qMin(scaled(48, f), c.height() - 8);
    paintSlotIcon(p, QRectF(c.left(), c.center().y() - icon / 2.0, icon, icon), t.look.icon,
                  t.tone);
    const int nameLeft = c.left() + icon + 14;
    const int nameWidth = qBound(150, c.width() / 4, 320);
    const int countsWidth = 170;
    const int line = c.height() / 3;
    drawLine(p, QRect(nameLeft, c.top(), nameWidth, line), face(base, scaled(18, f), true), t.text,
             t.status.config.name);
    drawLine(p, QRect(nameLeft, c.top() + line, nameWidth, line), face(base, scaled(12, f), false),
             t.dim, t.status.config.device);
    t.serialShown = drawUnitLine(p, QRect(nameLeft, c.top() + 2 * line, nameWidth, line),
                                 face(base, scaled(12, f), false), t.dim, t.status);

    const SlotTileDelegate::StateWords state = stateWordsInArea(area, base, t.look.headline);
    drawLine(p, state.rect, state.font, t.text, t.look.headline);
    const QRect below(state.rect.left(), state.rect.bottom() + 1, state.rect.width(),
                      c.bottom() - state.rect.bottom());
    if (t.status.state == SlotState::Loading) {
        const int barWidth = qMin(220, below.width() / 2);
        drawBar(p, QRectF(below.left(), below.center().y() - 5, barWidth, 10), t.status.percent,
                t.tone, t.text);
        drawLine(p, below.adjusted(barWidth + 12, 0, 0, 0), face(base, scaled(15, f), false),
                 t.text, t.look.detail);
    } else {
        drawWrapped(p, below, face(base, scaled(15, f), false), t.text, t.look.detail);
    }

    const QRect counts(c.right() - countsWidth, c.top(), countsWidth, c.height());
    drawLine(p, QRect(counts.left(), counts.top(), countsWidth, c.height() / 2),
             face(base, scaled(20, f), false), t.text, t.elapsed, Qt::AlignRight);
    drawLine(p, QRect(counts.left(), counts.top() + c.height() / 2, countsWidth, c.height() / 2),
             face(base, scaled(12, f), false), t.dim, countsText(t.status), Qt::AlignRight);
}

// Narrow: icon and name over the state words, the detail or bar, then unit and counts.
void paintTile(QPainter& p, const QRect& area, const QFont& base, TileParts& t) {
    const double f = faceScale(area, TileKind::Tile);
    const QRect c = area.adjusted(10, kBand + 6, -10, -6);
    const int line = c.height() / 4;
    const int icon = qMin(scaled(26, f), line);
    paintSlotIcon(p, QRectF(c.left(), c.top() + (line - icon) / 2.0, icon, icon), t.look.icon,
                  t.tone);
    const QFont small = face(base, scaled(12, f), false);
    const int elapsedWidth = QFontMetrics(small).horizontalAdvance(QStringLiteral("00:00")) + 4;
    drawLine(p, QRect(c.left() + icon + 8, c.top(), c.width() - icon - 8 - elapsedWidth, line),
             face(base, scaled(15, f), true), t.text, t.status.config.name);
    drawLine(p, QRect(c.right() - elapsedWidth, c.top(), elapsedWidth, line), small, t.dim,
             t.elapsed, Qt::AlignRight);
    const SlotTileDelegate::StateWords state = stateWordsInArea(area, base, t.look.headline);
    drawLine(p, state.rect, state.font, t.text, t.look.headline);
    const QRect third(c.left(), c.top() + 2 * line + 4, c.width(), line - 2);
    if (t.status.state == SlotState::Loading) {
        drawBar(p, QRectF(third.left(), third.center().y() - 4, third.width(), 8), t.status.percent,
                t.tone, t.text);
    } else {
        drawWrapped(p, third, face(base, scaled(13, f), false), t.text, t.look.detail);
    }
    const QRect fourth(c.left(), c.top() + 3 * line + 2, c.width(), line - 2);
    const QFont tiny = face(base, scaled(11, f), false);
    const QString counts =
        QStringLiteral("%1 ok / %2 failed").arg(t.status.confirmed).arg(t.status.failed);
    const int countsWidth = QFontMetrics(tiny).horizontalAdvance(counts) + 2;
    t.serialShown =
        drawUnitLine(p, fourth.adjusted(0, 0, -countsWidth - 8, 0), tiny, t.dim, t.status);
    drawLine(p, fourth, tiny, t.dim, counts, Qt::AlignRight);
}

// Small: icon, name and elapsed time over the state words (a bar under them while loading),
// then the next step and the unit (serial, banner) where there is room; else the serial after
// the name where it fits whole. A failed tile's big words are its step, with the reason in
// every line under them. The rest is in the tool tip.
void paintCompact(QPainter& p, const QRect& area, const QFont& base, TileParts& t) {
    const bool failed = !t.look.step.isEmpty();
    const QString big = failed ? t.look.step : t.look.headline;
    const SlotTileDelegate::StateWords state = stateWordsInArea(area, base, big);
    const QRect c = compactContent(area);
    const int line = state.rect.top() - c.top();
    const QRect first(c.left(), c.top(), c.width(), line);
    const int icon = qMin(20, line - 2);
    paintSlotIcon(p, QRectF(first.left(), first.center().y() - icon / 2.0 + 1, icon, icon),
                  t.look.icon, t.tone);
    const QFont small = face(base, 12, false);
    const bool showElapsed = t.status.state == SlotState::Loading;
    const int elapsedWidth =
        showElapsed ? QFontMetrics(small).horizontalAdvance(QStringLiteral("00:00")) + 4 : 0;
    const QFont nameFace = face(base, 13, true);
    const QRect nameRect = first.adjusted(icon + 6, 0, -elapsedWidth, 0);
    drawLine(p, nameRect, nameFace, t.text, t.status.config.name, Qt::AlignLeft, t.drawn);
    const bool unitLine = compactLines(c) == 4 && !failed;
    if (!unitLine) {
        // The serial goes after the name, right-aligned, whole or not at all.
        const int nameWidth =
            qMin(nameRect.width(), QFontMetrics(nameFace).horizontalAdvance(t.status.config.name));
        const QRect serialRect = nameRect.adjusted(nameWidth + 8, 0, 0, 0);
        t.serialShown =
            serialThatFits(safeText(t.status.unitSerial), QFontMetrics(small), serialRect.width());
        drawLine(p, serialRect, small, t.dim, t.serialShown, Qt::AlignRight, t.drawn);
    }
    if (showElapsed) {
        drawLine(p, QRect(first.right() - elapsedWidth, first.top(), elapsedWidth, line), small,
                 t.dim, t.elapsed, Qt::AlignRight);
    }
    drawLine(p, state.rect, state.font, t.text, big, Qt::AlignLeft, t.drawn);
    const int below = c.bottom() - state.rect.bottom();
    if (failed) {
        // What to set aside matters more here than which unit it is: the tool tip has that.
        drawWrapped(p, QRect(c.left(), state.rect.bottom() + 1, c.width(), below), small, t.text,
                    t.look.reason, t.drawn);
        return;
    }
    const QRect third(c.left(), state.rect.bottom() + 1, c.width(), unitLine ? below / 2 : below);
    if (unitLine) {
        const QRect fourth(c.left(), third.bottom() + 1, c.width(), c.bottom() - third.bottom());
        t.serialShown = drawUnitLine(p, fourth, small, t.dim, t.status, t.drawn);
    }
    if (t.status.state == SlotState::Loading) {
        const int barHeight = qBound(4, third.height() / 3, 8);
        const double middle = third.height() >= 12 ? third.center().y() : area.bottom() - 5.0;
        drawBar(p, QRectF(third.left(), middle - barHeight / 2.0, third.width(), barHeight),
                t.status.percent, t.tone, t.text);
    } else if (third.height() >= 12) {
        drawLine(p, third, small, t.text, t.look.detail, Qt::AlignLeft, t.drawn);
    }
}

} // namespace

SlotTileDelegate::StateWords SlotTileDelegate::stateWordsIn(const QRect& cell, const QFont& base,
                                                            const QString& words) {
    return stateWordsInArea(cell.adjusted(kGap, kGap, -kGap, -kGap), base, words);
}

QSize SlotTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return tileSize_;
}

void SlotTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const auto* model = qobject_cast<const SlotListModel*>(index.model());
    if (model == nullptr || index.row() >= model->station().slotCount()) {
        return;
    }
    const Station& station = model->station();
    paintSlot(*painter, option.rect, option.font, option.palette, station.slot(index.row()),
              station.elapsedMs(index.row()), bool(option.state & QStyle::State_Selected),
              model->flashOn());
}

QString SlotTileDelegate::paintSlot(QPainter& p, const QRect& cell, const QFont& font,
                                    const QPalette& palette, const SlotStatus& status,
                                    qint64 elapsedMs, bool selected, bool flashOn,
                                    QStringList* drawn) {
    TileParts parts{status,
                    slotLook(status),
                    minutesSeconds(elapsedMs),
                    palette.color(QPalette::Text),
                    palette.color(QPalette::Text),
                    {},
                    {},
                    drawn};
    parts.dim.setAlphaF(0.75f);
    parts.tone = toneColor(parts.look.tone);

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRect area = cell.adjusted(kGap, kGap, -kGap, -kGap);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(area), kRadius, kRadius);
    p.fillPath(tile, tileBackground(parts.look.tone, palette));
    const TileKind kind = tileKind(area);
    p.save();
    p.setClipPath(tile);
    switch (kind) {
    case TileKind::Row:
        p.fillRect(QRect(area.left(), area.top(), kBand, area.height()), parts.tone);
        break;
    case TileKind::Compact:
        p.fillRect(QRect(area.left(), area.top(), kBand / 2, area.height()), parts.tone);
        break;
    case TileKind::Tile:
        p.fillRect(QRect(area.left(), area.top(), area.width(), kBand), parts.tone);
        break;
    }
    p.restore();
    QColor edge = selected ? palette.color(QPalette::Highlight) : palette.color(QPalette::Mid);
    p.setPen(QPen(edge, selected ? 4 : 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tile);
    if (status.callsOperator && flashOn) {
        // A failure nobody has seen yet: a heavy frame in the failure's tone, on and off,
        // along the edge where no text is.
        QPainterPath frame;
        const double half = kFrame / 2.0;
        frame.addRoundedRect(QRectF(area).adjusted(half, half, -half, -half), kRadius, kRadius);
        p.setPen(QPen(toneColor(SlotTone::Bad), kFrame));
        p.drawPath(frame);
    }

    switch (kind) {
    case TileKind::Row:
        paintRow(p, area, font, parts);
        break;
    case TileKind::Tile:
        paintTile(p, area, font, parts);
        break;
    case TileKind::Compact:
        paintCompact(p, area, font, parts);
        break;
    }
    p.restore();
    return parts.serialShown;
}

} // namespace tqx::station
