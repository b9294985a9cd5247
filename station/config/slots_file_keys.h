// The keys a slots file takes, in one table: each key's name, its section, how its value is
// read into the station's settings and how it is written back from them.
#pragma once

#include "config/slot_config.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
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
    // The values it is written with (`slot`: the slot of a slot's key); none when it is left
    // out, the reader's default saying the same.
    QStringList (*write)(const StationConfig& station, const SlotConfig* slot);
};

// The section's key of that name in any case; nothing when the section has no such key.
const SlotsFileKey* findSlotsFileKey(KeySection section, QStringView name);

// The section's "Key=value" lines, in the table's order; `slot` for a slot's section.
QByteArray slotsFileSectionText(KeySection section, const StationConfig& station,
                                const SlotConfig* slot = nullptr);

// "A, B and C": the keys a section takes, for the refusal of an unknown one.
QString slotsFileKeyNames(KeySection section);

} // namespace tqx::station
