// The state's icon in box: a filled disc with a white mark for states with a verdict or a
// load under way, a ring for the others, each shape its own.
#pragma once

#include "window/slot_look.h"

class QPainter;
class QRectF;

namespace tqx::station {

void paintSlotIcon(QPainter& painter, const QRectF& box, SlotIcon icon, const QColor& tone);

} // namespace tqx::station
