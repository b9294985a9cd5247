// The station window's slot editing: adding a slot, removing one (the question follows the
// slot's state while it is open, and the slot is found again by name), and saving the slots.
#include "config/slots_file_edit.h"
#include "window/station_window.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace tqx::station {

// Changes the station's slots and saves the list after a change that succeeds. Adding runs from a
// dialog to station_.addSlot(). Removing runs from the selected slot, with a question if loads are
// running, to removeSlotNamed(); a slot still loading is only noted in removeWhenStopped_ and told
// to stop. Slots are carried by name across the question, since an index may mean another slot
// afterwards. A refusal from the station comes back as text, is shown in a box and ends the
// operation before saving. A locked window starts neither.
void StationWindow::addSlot() {
    if (locked()) {
        return;
    }
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Add slot"));
    auto* name = new QLineEdit(&dialog);
    auto* device = new QLineEdit(&dialog);
    device->setPlaceholderText(QStringLiteral("/dev/serial/by-id/..."));
    auto* baud = new QComboBox(&dialog);
    baud->addItems({QStringLiteral("115200"), QStringLiteral("38400")});
    // The list is not editable, so a station baud that is not in it changes nothing and the first
    // entry, 115200, stays chosen.
    baud->setCurrentText(QString::number(station_.config().baud));
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    auto* form = new QFormLayout(&dialog);
    form->addRow(QStringLiteral("&Name"), name);
    form->addRow(QStringLiteral("De&vice"), device);
    form->addRow(QStringLiteral("Ba&ud"), baud);
    form->addRow(box);
    connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // An empty device counts as Cancel and closes without a message; blanks alone are empty too,
    // because of the trim.
    if (dialog.exec() != QDialog::Accepted || device->text().trimmed().isEmpty()) {
        return;
    }
    SlotConfig slot;
    slot.device = device->text().trimmed();
    // A slot needs a name, as its output and its removal are looked up by it; left blank, it takes
    // the device path.
    slot.name = name->text().trimmed().isEmpty() ? slot.device : name->text().trimmed();
    slot.baud = baud->currentText().toInt();
    const QString trouble = station_.addSlot(slot);
    if (!trouble.isEmpty()) {
        showProblem(trouble);
        return;
    }
    saveSlots();
}

void StationWindow::removeSlot() {
    if (locked()) {
        return;
    }
    const int index = currentSlot();
    if (index < 0) {
        showProblem(QStringLiteral("No slot is selected."));
        return;
    }
    const QString name = station_.slot(index).config.name;
    // The question comes up when any slot is loading, not just this one; on an idle station the
    // slot goes at once.
    if (station_.anyLoading() && !askRemove(name)) {
        return;
    }
    // The box ran an event loop: the slot is found again, and its state now decides.
    const int now = station_.slotIndex(name);
    if (now < 0) {
        return;
    }
    if (station_.isLoading(now)) {
        // Noted before the stop, so that the name is already there however soon the end of the
        // load is reported.
        removeWhenStopped_.insert(name);
        station_.stop(now);
        return;
    }
    removeSlotNamed(name);
}

bool StationWindow::askRemove(const QString& name) {
    QMessageBox box(QMessageBox::Question, kTitle, QString(), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setWindowModality(Qt::WindowModal);
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::No)->setText(QStringLiteral("&Keep the slot"));
    // Rewrites the question from the slot's present state: if its load ends while the box is open,
    // "Stop and remove slot" becomes "Remove slot". It holds box and name by reference, so it must
    // not run after this method returns.
    const auto follow = [this, &box, &name] {
        const int index = station_.slotIndex(name);
        if (index < 0) {
            box.reject(); // removed meanwhile: nothing left to ask
            return;
        }
        const SlotStatus& s = station_.slot(index);
        if (station_.isLoading(index)) {
            box.setText(QStringLiteral("Slot \"%1\" is loading. Stop its load and remove the "
                                       "slot?\nThe unit in it will need loading again.")
                            .arg(name));
            box.button(QMessageBox::Yes)->setText(QStringLiteral("Stop and &remove slot"));
            return;
        }
        const int others = station_.loadingCount();
        box.setText(others > 0
                        ? QStringLiteral("Remove slot \"%1\" (%2)?\n%3 load(s) on other "
                                         "slots keep running.")
                              .arg(name, s.config.device)
                              .arg(others)
                        : QStringLiteral("Remove slot \"%1\" (%2)?").arg(name, s.config.device));
        box.button(QMessageBox::Yes)->setText(QStringLiteral("&Remove slot"));
    };
    // Called once by hand, since the box was made with no text and a signal may not come for a
    // while.
    follow();
    // Both signals are needed: one tells of a change in a slot's state, the other of a change in
    // the list, by which the slot itself may vanish. The box then closes with an answer other than
    // Yes.
    const QMetaObject::Connection changed = connect(&station_, &Station::slotChanged, &box, follow);
    const QMetaObject::Connection listed = connect(&station_, &Station::slotsChanged, &box, follow);
    const bool yes = box.exec() == QMessageBox::Yes;
    disconnect(changed);
    disconnect(listed);
    return yes;
}

void StationWindow::removeSlotNamed(const QString& name) {
    for (int i = 0; i < station_.slotCount(); ++i) {
        if (station_.slot(i).config.name != name) {
            continue;
        }
        const QString trouble = station_.removeSlot(i);
        if (!trouble.isEmpty()) {
            showProblem(trouble);
            return;
        }
        // Dropped only once the station has let the slot go; kept longer, the old output would
        // turn up under a new slot of the same name.
        screens_.remove(name);
        saveSlots();
        // Leaves the loop at once, as the removal has shifted the indexes. A name no longer in the
        // list falls through without a message.
        return;
    }
}

void StationWindow::saveSlots() {
    const StationConfig& config = station_.config();
    // Slots from the command line live as long as the window; a locked file (unlocked here or
    // by --setup) keeps what the engineer wrote.
    if (config.slotsFile.isEmpty() || config.locked) {
        return;
    }
    // The firmware is handed over only if it was chosen in this window; nullopt keeps one that
    // came from the command line from being passed on as the file's own.
    const QString trouble = saveSlotsFile(
        config.slotsFile, firmwareChosen_ ? std::optional(config.firmware) : std::nullopt,
        config.slotList);
    if (!trouble.isEmpty()) {
        showProblem(trouble);
    }
}

} // namespace tqx::station
