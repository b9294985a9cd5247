/*
 * Serves the station's slots to a view and gathers their changes between timer ticks. Slot signals
 * only note a row number; flush, run by the timer, adds the rows that change by themselves,
 * announces each row once and then emits refreshed. No slot data is cached here: data reads the
 * station at each request. A change to the slot list itself skips the timer and resets the model
 * at once.
 */
#include "window/slot_list_model.h"

#include "text/safe_text.h"
#include "window/slot_look.h"

#include <QDir>

namespace tqx::station {

// The station is held by reference and read on every tick, so it must outlive the model. A set
// holds the pending rows, so a slot that reports ten times within one interval is still announced
// once.
SlotListModel::SlotListModel(Station& station, QObject* parent)
    : QAbstractListModel(parent), station_(station) {
    connect(&station_, &Station::slotChanged, this, [this](int index) { changed_.insert(index); });
    connect(&station_, &Station::slotsChanged, this, [this] {
        beginResetModel();
        // Row numbers gathered before the reset may no longer mean the same slots.
        changed_.clear();
        endResetModel();
    });
    redraw_.setInterval(kRedrawMs);
    connect(&redraw_, &QTimer::timeout, this, &SlotListModel::flush);
    redraw_.start();
}

int SlotListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invalid root index has rows beneath it.
    return parent.isValid() ? 0 : station_.slotCount();
}

QVariant SlotListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= station_.slotCount()) {
        return {};
    }
    const SlotStatus& s = station_.slot(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return s.config.name;
    case Qt::AccessibleTextRole: {
        const SlotLook look = slotLook(s);
        return QStringLiteral("%1: %2, %3").arg(s.config.name, look.headline, look.detail);
    }
    case Qt::ToolTipRole: {
        QStringList lines{QStringLiteral("%1 on %2").arg(s.config.name, s.config.device)};
        if (!s.unitSerial.isEmpty()) {
            const QString source = s.unitSerialSource == u"scan" ? QStringLiteral("scanned")
                                   : s.unitSerialSource == u"banner"
                                       ? QStringLiteral("from its banner")
                                       : safeText(s.unitSerialSource);
            lines << QStringLiteral("Unit S/N %1 (%2)").arg(safeText(s.unitSerial), source);
        }
        if (!s.message.isEmpty()) {
            lines << s.message;
        }
        if (!s.unitSaid.isEmpty()) {
            lines << QStringLiteral("The unit reported: %1").arg(s.unitSaid);
        }
        if (s.state == SlotState::Failed) {
            lines << QStringLiteral("Next: %1").arg(slotLook(s).detail);
        }
        if (!s.signature.isEmpty()) {
            lines << s.signature;
        }
        if (!s.deviceText.isEmpty()) {
            // The record keeps its line ends escaped; a person reads them as lines.
            QString said = s.deviceText;
            // The pair must be replaced first; otherwise a single CR LF would turn into two line
            // breaks. The backslashes are literal characters, as the text holds the escapes and
            // not the control bytes.
            for (const QLatin1String lineEnd :
                 {QLatin1String("\\x0d\\x0a"), QLatin1String("\\x0a"), QLatin1String("\\x0d")}) {
                said.replace(lineEnd, QStringLiteral("\n    "));
            }
            lines << QStringLiteral("The unit said: %1").arg(said);
        }
        if (s.callsOperator) {
            lines << QStringLiteral("Flashing until acknowledged: Space or a click");
        }
        lines << QStringLiteral("Confirmed %1, failed %2").arg(s.confirmed).arg(s.failed);
        if (!s.trace.isEmpty()) {
            lines << QStringLiteral("Trace: %1 (Enter or double-click opens it)")
                         .arg(QDir::toNativeSeparators(s.trace));
        }
        return lines.join(u'\n');
    }
    default:
        return {};
    }
}

void SlotListModel::flush() {
    // With a tick every 250 ms and kFlashTicks at 2, the flash turns every 500 ms, a full cycle
    // each second.
    if (++ticks_ % kFlashTicks == 0) {
        flashOn_ = !flashOn_;
    }
    // Running loads change every second (their elapsed time) even without an event, and a
    // failure flashes until acknowledged.
    for (int i = 0; i < station_.slotCount(); ++i) {
        if (station_.isLoading(i) || station_.slot(i).callsOperator) {
            changed_.insert(i);
        }
    }
    for (const int i : std::as_const(changed_)) {
        // The numbers come from the station's signal unchecked, so one outside the present list is
        // dropped.
        if (i >= 0 && i < station_.slotCount()) {
            const QModelIndex at = index(i);
            // No roles are named, which tells the view that any of them may have changed.
            emit dataChanged(at, at);
        }
    }
    changed_.clear();
    // Sent last, so that listeners run after the view has heard of every changed row.
    emit refreshed();
}

} // namespace tqx::station
