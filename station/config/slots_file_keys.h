// The keys a slots file takes, in one table: each key's name, its section, and how its value
// is read into the station's settings.
#pragma once

#include "config/slot_config.h"

#include <QString>
#include <QStringView>

namespace tqx::station {

enum class KeySection { Station, Slot };

// What the readers fill while a file is read, and where the keys that other keys depend on
// were given, so that a conflict is reported at the right line.
struct SlotsFileReading {
    QString fileName; // relative paths are taken from its folder
    StationConfig station;
    SlotConfig* slot = nullptr; // the current section's slot; nothing in [Station]
    int line = 0;
    int serialSourceLine = 0;
    QString serialSourceValue;
    int scanThenPlugLine = 0;
    int firmwareLine = 0;
    int releaseLine = 0;
};

struct SlotsFileKey {
    QStringView name;
    KeySection section;
    bool repeatable; // may be given more than once in its section
    // Reads the value into the reading; returns why it is refused, or nothing.
    QString (*read)(const QString& value, SlotsFileReading& reading);
};

// The section's key of that name in any case; nothing when the section has no such key.
const SlotsFileKey* findSlotsFileKey(KeySection section, QStringView name);

// "A, B and C": the keys a section takes, for the refusal of an unknown one.
QString slotsFileKeyNames(KeySection section);

} // namespace tqx::station
