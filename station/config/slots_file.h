// The slots file: INI text with a [Station] section (Firmware, Baud, Log: defaults;
// TrustedKey, once per trusted release key; Database, the central record; Station, the name
// the records give this station; SerialFromBanner, the regular expression that finds a unit's
// serial in what it prints, checked here; SerialSource, scan, banner or none (banner needs
// SerialFromBanner, which alone means banner); ScanThenPlug, true to give each scan to the next
// slot whose unit appears (scan only); Locked, true to keep the firmware and the slots from
// being changed in the window; Palette, light or dark; Sound, on or off) and one section per
// slot ([Slot1], [Slot2], ...: Name, Device, Baud, CrStart).
//
// Reading is strict, because a slip here loads the wrong unit: an unknown section or key, a
// key given twice, a bad number, a slot without a device and two slots on one device are each
// refused with the file's name and the line. Writing a whole file puts the same keys back in that
// order; the window edits an existing file in place (slots_file_edit.h).
#pragma once

#include "config/slot_config.h"

#include <QString>

namespace tqx::station {

struct SlotsFileResult {
    QString error; // empty when the file was read
};

// Reads path into config (station defaults and slots); config is left as it was on error.
SlotsFileResult readSlotsFile(const QString& path, StationConfig& config);
// Parses text as if read from `name`; for tests and for readSlotsFile.
SlotsFileResult parseSlotsText(const QByteArray& text, const QString& name, StationConfig& config);

// The text of a slots file holding config's defaults and slots.
QByteArray slotsFileText(const StationConfig& config);
// Writes it to path in one replace; the problem in words, or empty.
QString writeSlotsFile(const QString& path, const StationConfig& config);
// Replaces the file at path with text in one step, keeping its mode (and owner where it may).
QString replaceSlotsFile(const QString& path, const QByteArray& text);

// Two slots on one device, or one without a device: the message, or empty.
QString checkSlots(const QList<SlotConfig>& slotList);

} // namespace tqx::station
