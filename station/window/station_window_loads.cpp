// The operator's loads from the window: Load all, Load failed again, the selected slot, a
// scanned label, Stop, and the questions they ask first.
#include "text/safe_text.h"
#include "window/scan_reader.h"
#include "window/slot_grid_view.h"
#include "window/slot_list_model.h"
#include "window/station_window.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

namespace tqx::station {

// Turns the operator's keys, scans, menu picks and close request into calls on station_, then puts
// the result in words. Actions on one slot start from currentSlot(), so a flashing or
// right-clicked tile is selected before it is acted on. Loads and scans answer in notice_, which
// holds just the latest text, while a missing firmware file opens a box and stopping running loads
// goes through ask() first. Boxes and menus run their own event loop, so an index or count read
// before one may be out of date after it.
void StationWindow::acknowledgeFailure() {
    int index = currentSlot();
    if (index < 0 || !station_.slot(index).callsOperator) {
        // Space says "seen" to a flashing tile even when another one is selected: the first
        // one flashing is chosen, so that its reason shows in the pane.
        index = -1;
        // The search ends at the first hit, because index is then no longer -1: with slots 2 and 5
        // flashing it stops at 2, and the next Space, once 2 is seen, finds 5.
        for (int i = 0; i < station_.slotCount() && index < 0; ++i) {
            index = station_.slot(i).callsOperator ? i : -1;
        }
        if (index < 0) {
            return;
        }
        selectSlot(index);
    }
    station_.acknowledge(index);
}

void StationWindow::showProblem(const QString& text) {
    QMessageBox box(QMessageBox::Warning, kTitle, text, QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

// Blocks its caller but not the station: exec() runs an event loop, so loads can end while the
// question is open. The buttons get new words but keep their identity, which is why the answer is
// still compared with Yes. Escape or closing the box counts as No, the only button with a
// rejecting role.
bool StationWindow::ask(const QString& text, const QString& yesText, const QString& noText) {
    QMessageBox box(QMessageBox::Question, kTitle, text, QMessageBox::Yes | QMessageBox::No, this);
    box.setWindowModality(Qt::WindowModal);
    box.button(QMessageBox::Yes)->setText(yesText);
    box.button(QMessageBox::No)->setText(noText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void StationWindow::loadChosen(LoadChoice choice) {
    if (!station_.config().hasFirmware()) {
        showProblem(QStringLiteral("Choose the firmware file first."));
        return;
    }
    int alreadyLoaded = 0;
    int awaitingScan = 0;
    // The station picks the slots and counts those it passed over; the rest only words these three
    // numbers. With 3 started, 1 confirmed and 2 unscanned, the notice reads "3 started; 1 slot
    // left alone: ..." and then "2 slots not started: ...".
    const int started = station_.loadChosen(choice, &alreadyLoaded, &awaitingScan);
    QString text;
    if (alreadyLoaded > 0) {
        text = QStringLiteral("%1 started; %2 left alone: %3 already confirmed and still "
                              "plugged in (plug in a new unit, or press R on the tile to load "
                              "it again).")
                   .arg(started)
                   .arg(alreadyLoaded == 1 ? QStringLiteral("1 slot")
                                           : QStringLiteral("%1 slots").arg(alreadyLoaded))
                   .arg(alreadyLoaded == 1 ? QStringLiteral("its unit is")
                                           : QStringLiteral("their units are"));
    } else if (choice == LoadChoice::FailedAgain && started == 0 && awaitingScan == 0) {
        text = QStringLiteral("No slot with a unit present has a failed load to repeat.");
    }
    // The started count is put in front only when no sentence above has given it already;
    // otherwise a space joins the two sentences.
    if (awaitingScan > 0) {
        text +=
            (text.isEmpty() ? QStringLiteral("%1 started; ").arg(started) : QStringLiteral(" ")) +
            (awaitingScan == 1 ? QStringLiteral("1 slot not started: it waits for its unit's "
                                                "serial; scan the label, then load.")
                               : QStringLiteral("%1 slots not started: they wait for their "
                                                "units' serials; scan the labels, then load.")
                                     .arg(awaitingScan));
    }
    notice_->setText(text);
    // With nothing to explain the text is empty and the label hides, which also clears the notice
    // of an earlier load.
    notice_->setVisible(!text.isEmpty());
}

void StationWindow::takeScan(const QString& text) {
    const int index = currentSlot();
    // Read before scan(), which may put the new serial in its place; the old one is needed below
    // to say what was replaced.
    const QString waiting = station_.pendingScan();
    int given = -1;
    const QString trouble = station_.scan(text, index, &given);
    QString said = trouble;
    if (trouble.isEmpty()) {
        // given stays -1 when the serial is kept for a unit still to come. Both places in the
        // second text are filled by one arg() call, so a "%2" within the scanned text is not
        // mistaken for the slot's name.
        said = given < 0
                   ? QStringLiteral("Scanned %1: plug in that unit.").arg(safeText(text.trimmed()))
                   : QStringLiteral("Scanned %1 for slot \"%2\".")
                         .arg(safeText(text.trimmed()), station_.slot(given).config.name);
    }
    if (trouble.isEmpty()) {
        for (int i = 0; i < station_.slotCount(); ++i) {
            const SlotStatus& other = station_.slot(i);
            // A unit's own serial counts only while its slot is loading, so one left from an ended
            // load raises no warning. If 0042 goes to slot 1 while slot 3 is loading 0042, the
            // notice names slot 3. The scan stands either way.
            const bool same = other.scannedSerial == text.trimmed() ||
                              (station_.isLoading(i) && other.unitSerial == text.trimmed());
            if (i != given && same) {
                said += QStringLiteral(" Warning: slot \"%1\" has the same serial; check both "
                                       "labels.")
                            .arg(other.config.name);
            }
        }
    }
    // Only a scan that is itself left waiting displaces the earlier one in this message: with A1
    // waiting, scanning A2 adds "It replaces A1". A scan given straight to a slot adds nothing.
    if (trouble.isEmpty() && given < 0 && !waiting.isEmpty()) {
        // No unit took the last scan: a scan lost this way must not pass unseen.
        said += QStringLiteral(" It replaces %1, which no unit took.").arg(safeText(waiting));
    }
    notice_->setText(said);
    notice_->setVisible(true);
}

void StationWindow::loadSelected() {
    const int index = currentSlot();
    if (index < 0 || station_.isLoading(index)) {
        return;
    }
    if (!station_.config().hasFirmware()) {
        showProblem(QStringLiteral("Choose the firmware file first."));
        return;
    }
    const QString name = station_.slot(index).config.name;
    // Both states are taken before loadSlot(), so the notice tells why the slot could not start as
    // it stood when R was pressed. Absence is told first: without a device, scanning a label would
    // not help.
    const bool absent = !station_.slot(index).present;
    const bool unscanned = station_.slot(index).needsScan;
    station_.loadSlot(index);
    const QString text =
        absent ? QStringLiteral("Slot \"%1\" has no device present: nothing to load.").arg(name)
        : unscanned ? QStringLiteral("Slot \"%1\" waits for its unit's serial: scan it, then load.")
                          .arg(name)
                    : QString();
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
}

void StationWindow::showSlotMenu(const QPoint& at) {
    const QModelIndex index = slots_->indexAt(at);
    if (!index.isValid()) {
        return;
    }
    selectSlot(index.row());
    const QString name = station_.slot(index.row()).config.name;
    QMenu menu(this);
    // The text after the tab only shows the key beside the entry; it binds no shortcut.
    QAction* load = menu.addAction(QStringLiteral("Load this slot\tR"));
    load->setEnabled(!station_.isLoading(index.row()) && station_.slot(index.row()).present);
    QAction* stop = menu.addAction(QStringLiteral("Stop its load"));
    stop->setEnabled(station_.isLoading(index.row()));
    QAction* trace = menu.addAction(QStringLiteral("Open its trace\tEnter"));
    QAction* chosen = menu.exec(slots_->viewport()->mapToGlobal(at));
    // The menu ran an event loop: the slot is found again by name.
    const int now = station_.slotIndex(name);
    if (chosen == nullptr || now < 0) {
        return;
    }
    // Selected again because loadSelected() acts on the current slot, and the row may have moved:
    // if slot 1 was removed while the menu was open, row 4 is now row 3.
    selectSlot(now);
    if (chosen == load) {
        loadSelected();
    } else if (chosen == stop) {
        station_.stop(now);
    } else if (chosen == trace) {
        openTrace(now);
    }
}

void StationWindow::stopAll() {
    const int loading = station_.loadingCount();
    // With no load running the question is skipped, as there is no unit to lose.
    if (loading > 0 &&
        !ask(QStringLiteral("%1 load(s) are running. Stop them all?\nThe units being loaded "
                            "will need loading again.")
                 .arg(loading),
             QStringLiteral("St&op all loads"), QStringLiteral("&Keep loading"))) {
        return;
    }
    station_.stopAll();
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (!station_.anyLoading()) {
        event->accept();
        return;
    }
    // Refused before asking, and it stays refused even on Yes: the window has to outlive the loads
    // it stops. Yes only sets closeWhenIdle_ and starts the stopping, and a further close request
    // meanwhile does not ask again.
    event->ignore();
    if (closeWhenIdle_) {
        return; // already stopping
    }
    if (ask(QStringLiteral("%1 load(s) are running. Stop them all and close?")
                .arg(station_.loadingCount()),
            QStringLiteral("St&op all and close"), QStringLiteral("&Keep loading"))) {
        closeWhenIdle_ = true;
        station_.stopAll();
    }
}

} // namespace tqx::station
