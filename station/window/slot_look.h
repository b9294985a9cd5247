// How a slot shows its state to an operator a metre away: a tone (the colour family), an icon
// shape and words, so that the state never rests on colour alone. The colours are the
// Okabe-Ito set, told apart by people with any common colour-vision deficiency; each tile
// mixes its tone into the palette's own base colour, so light and dark palettes both work.
#pragma once

#include "run/station.h"

#include <QColor>
#include <QPalette>
#include <QString>

namespace tqx::station {

enum class SlotTone { Neutral, Absent, Busy, Good, Bad, Attention };
enum class SlotIcon { Ready, Absent, Waiting, Starting, Loading, Confirmed, Failed, Stopped };

struct SlotLook {
    SlotTone tone = SlotTone::Neutral;
    SlotIcon icon = SlotIcon::Ready;
    QString headline; // the state in a few words: "Loading 42 %", "Failed"
    QString detail;   // the short reason, or what to do next
    // A failed slot's step and reason for a small tile, where the step is the big word; else
    // empty (failure_advice.h).
    QString step = {};
    QString reason = {};
};

// The look of a slot.
SlotLook slotLook(const SlotStatus& status);

// The loader's failure message cut to its reason: first line, without the pointer to Help.
QString shortReason(const QString& message);

// The first line of a device text (load/device_text.h escapes line ends as \x0d, \x0a).
QString deviceTextHeadline(const QString& deviceText);

// The tone's own colour (icons, bands) and a tile's background in the given palette.
QColor toneColor(SlotTone tone);
QColor tileBackground(SlotTone tone, const QPalette& palette);

// WCAG contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

} // namespace tqx::station
