// The station's side of unit serials: a scan given to a slot (or held for the next unit that
// appears), and the serial of a unit whose loader died without telling it.
#include "record/unit_serial.h"
#include "run/station.h"
#include "run/station_runtime.h"
#include "text/safe_text.h"

namespace tqx::station {

// The serial of a unit whose loader died without telling it: the one the loader was given, else
// what the banner expression finds in the unit's first words, as the loader would have found it.
void Station::knownUnitSerial(Runtime& r) {
    r.showGivenSerial();
    if (r.givenSerial.isEmpty() && !config_.serialFromBanner.isEmpty()) {
        const BannerSerialPattern pattern = bannerSerialPattern(config_.serialFromBanner);
        if (const auto serial = serialFromBanner(pattern.expression, r.outputHead)) {
            r.status.unitSerial = *serial;
            r.status.unitSerialSource = QString::fromLatin1(kSerialSourceBanner);
        }
    }
}

QString Station::scan(const QString& serial, int selected, int* given) {
    if (given != nullptr) {
        *given = -1;
    }
    if (const QString problem = unitSerialProblem(serial); !problem.isEmpty()) {
        return QStringLiteral("The scan \"%1\" is not a serial number: %2.")
            .arg(safeText(serial.left(2 * kUnitSerialLimit)), problem);
    }
    if (config_.scanThenPlug) {
        // A unit plugged in before its label was scanned waits for it: the scan is its, when
        // it is the selected one or the only one waiting. Otherwise the next unit takes it.
        QList<int> waiting;
        for (int i = 0; i < slotCount(); ++i) {
            const SlotStatus& s = slots_[size_t(i)]->status;
            if (s.present && s.needsScan && !s.awaitingNewUnit && !slots_[size_t(i)]->load) {
                waiting << i;
            }
        }
        if (waiting.size() > 1 && !waiting.contains(selected)) {
            return QStringLiteral("The scan %1 went to no slot: %2 plugged-in units wait for "
                                  "their serial. Select the unit's slot, then scan again.")
                .arg(safeText(serial.trimmed()))
                .arg(waiting.size());
        }
        if (waiting.isEmpty()) {
            pendingScan_ = serial.trimmed();
            return {};
        }
        const int index = waiting.contains(selected) ? selected : waiting.constFirst();
        giveSerial(index, serial.trimmed());
        if (given != nullptr) {
            *given = index;
        }
        return {};
    }
    if (selected < 0 || selected >= slotCount()) {
        return QStringLiteral("The scan %1 went to no slot: select the unit's slot, then scan.")
            .arg(serial.trimmed());
    }
    if (slots_[size_t(selected)]->load) {
        return QStringLiteral("Slot \"%1\" is loading; scan its next unit once it is done.")
            .arg(slots_[size_t(selected)]->status.config.name);
    }
    giveSerial(selected, serial.trimmed());
    if (given != nullptr) {
        *given = selected;
    }
    return {};
}

void Station::giveSerial(int index, const QString& serial) {
    Runtime& r = *slots_[size_t(index)];
    r.status.scannedSerial = serial;
    r.status.needsScan = false;
    if (auto_ && r.status.present && !r.status.awaitingNewUnit) {
        beginSettle(index);
    }
    emit slotChanged(index);
}

} // namespace tqx::station
