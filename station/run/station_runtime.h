// What every slot's load keeps while the station runs it; private to the station's own files.
#pragma once

#include "record/record_lookup.h"
#include "record/unit_serial.h"
#include "run/slot_load.h"
#include "run/station.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <optional>

namespace tqx::station {

struct Station::Runtime {
    SlotStatus status;
    std::unique_ptr<SlotLoad> load;
    QTimer settle;
    QElapsedTimer clock;
    QDateTime start;
    QString recordId;                       // of the running or last load
    LogMark logMark;                        // where the log was when that load started
    std::optional<FileStamp> firmwareStamp; // the firmware file when that load started
    bool goneDuringLoad = false;            // the device went away while the load ran
    QByteArray outputTail;                  // the end of what the unit printed in that load
    QByteArray outputHead;                  // its start, where its banner is
    QString givenSerial;                    // the serial passed to that load's loader, or empty
    quint64 visit = 0;                      // the unit now in the slot (unit_tally.h)
    quint64 loadVisit = 0;                  // the unit that load is for
    // The release that load's signature names, until the loader reaches the unit: then the
    // loader has accepted it.
    std::optional<ReleaseWords> release;

    // The serial given to the loader, shown as the unit's until the load's end tells otherwise.
    void showGivenSerial() {
        status.unitSerial = givenSerial;
        status.unitSerialSource =
            givenSerial.isEmpty() ? QString() : QString::fromLatin1(kSerialSourceScan);
    }
};

} // namespace tqx::station
