// The station's own dark palette (--dark, or Palette=dark in the slots file), for benches lit
// low. Its tiles keep text legible at 7:1 and tell a confirmed unit from a loading one by
// brightness as well as hue (slot_look.h mixes the tones in), so that they differ in greyscale.
#pragma once

#include <QPalette>

namespace tqx::station {

QPalette stationDarkPalette();

} // namespace tqx::station
