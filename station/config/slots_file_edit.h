// The window's changes put into the slots file an engineer wrote: only the keys that changed
// are touched (the firmware, slots added or removed), and everything else stays as written:
// comments, order, spelling, relative paths, line ends. Values that came from the command line
// (--log, --baud, ...) are never written, since only the firmware and the slots are handed in.
// A file that says Locked=true is never written, whoever asks.
#pragma once

#include "config/slot_config.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace tqx::station {

struct SlotsFileEdit {
    QByteArray text; // the file's new text; the same bytes when nothing changed
    QString error;   // why the file may not or cannot be edited; empty when text holds
};

// `text` as read from the file `name`, with its firmware set to `firmware` and its slots made
// those of `slotList` (matched by name: slots gone are removed, new ones added at the end).
// No firmware leaves the file's own, as when the one in use came from the command line.
SlotsFileEdit editSlotsText(const QByteArray& text, const QString& name,
                            const std::optional<QString>& firmware,
                            const QList<SlotConfig>& slotList);

// Reads the file at path, edits it as above and replaces it when its text changed; the problem
// in words, or empty.
QString saveSlotsFile(const QString& path, const std::optional<QString>& firmware,
                      const QList<SlotConfig>& slotList);

} // namespace tqx::station
