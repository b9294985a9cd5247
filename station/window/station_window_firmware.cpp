// The station window's firmware row and the slots file's lock on it: the file applies only on
// Enter or Browse, checked at once; a locked station unlocks only through a question.
#include "window/slot_look.h"
#include "window/station_window.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tqx::station {

namespace {

const QString kLockedText = QStringLiteral("The slots file locks the firmware and the slots "
                                           "(Locked=true): Unlock (Alt+C) or start the station "
                                           "with --setup to change them.");

} // namespace

QLayout* StationWindow::buildFileRow() {
    firmware_ = new QLineEdit(station_.config().firmware, this);
    auto* label = new QLabel(QStringLiteral("&Firmware"), this);
    label->setBuddy(firmware_);
    browse_ = new QPushButton(QStringLiteral("&Browse..."), this);
    firmwareSummary_ = new QLabel(this);
    firmwareSummary_->setTextFormat(Qt::PlainText); // it quotes what was typed
    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addWidget(firmware_, 1);
    row->addWidget(browse_);
    row->addWidget(firmwareSummary_);
    if (station_.releaseInForce() != nullptr) {
        // Each load takes the product's current release: there is no file to choose.
        label->setText(QStringLiteral("Release"));
        label->setBuddy(nullptr);
        firmware_->hide();
        browse_->hide();
        row->addStretch(1);
    }
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Firmware file"),
                                                            station_.config().firmware);
        if (!chosen.isEmpty()) {
            applyFirmware(chosen);
        }
    });
    // Typing changes nothing until Enter: a stray key in the field must not change what every
    // slot loads. Leaving the field without Enter puts back the file in use.
    connect(firmware_, &QLineEdit::returnPressed, this,
            [this] { applyFirmware(firmware_->text()); });
    connect(firmware_, &QLineEdit::textEdited, this, [this] {
        firmwareSummary_->setText(QStringLiteral("Enter to use this file"));
        firmwareSummary_->setToolTip({});
    });
    connect(firmware_, &QLineEdit::editingFinished, this, [this] {
        // Also emitted on Enter, with the focus still here: then the answer stays in sight.
        if (!firmware_->hasFocus() && firmware_->text() != station_.config().firmware) {
            firmware_->setText(station_.config().firmware);
            showFirmwareCheck();
        }
    });
    showFirmwareCheck();
    return row;
}

void StationWindow::applyFirmware(const QString& path) {
    if (locked()) {
        return; // a read-only field still reports Return
    }
    QString summary;
    const QString trouble = station_.checkFirmware(path, &summary);
    if (!trouble.isEmpty()) {
        // The file in use stays; the one asked for is told about and kept in the field.
        firmwareSummary_->setText(QStringLiteral("Not used: %1").arg(shortReason(trouble)));
        firmwareSummary_->setToolTip(trouble);
        return;
    }
    station_.setFirmware(path);
    firmwareChosen_ = true;
    firmware_->setText(path);
    showFirmwareCheck();
    saveSlots();
}

void StationWindow::showRelease(const ReleaseInForce& release) {
    QString text = release.text();
    QString tip = release.recalled() ? release.recall : QString();
    if (!release.unreachable.isEmpty()) {
        text += QStringLiteral(" (central record out of reach)");
        tip = QStringLiteral("The central record cannot be reached (%1): each load takes the "
                             "release kept on this machine until it expires.")
                  .arg(release.unreachable);
    }
    firmwareSummary_->setText(text);
    firmwareSummary_->setToolTip(tip);
    QFont font = firmwareSummary_->font();
    font.setBold(release.recalled());
    firmwareSummary_->setFont(font);
    // An empty palette inherits the window's again.
    QPalette palette;
    if (release.recalled()) {
        palette.setColor(QPalette::WindowText, toneColor(SlotTone::Bad));
    }
    firmwareSummary_->setPalette(palette);
}

void StationWindow::showFirmwareCheck() {
    if (const ReleaseInForce* release = station_.releaseInForce()) {
        showRelease(*release);
        return;
    }
    const QString path = station_.config().firmware;
    if (path.isEmpty()) {
        firmwareSummary_->setText(QStringLiteral("No firmware chosen"));
        return;
    }
    QString summary;
    const QString trouble = station_.checkFirmware(path, &summary);
    QString text = trouble.isEmpty() ? QStringLiteral("Checked: %1").arg(summary)
                                     : QStringLiteral("Problem: %1").arg(shortReason(trouble));
    if (station_.config().locked && !station_.config().setup) {
        text += QStringLiteral(" (locked)");
    }
    firmwareSummary_->setText(text);
    firmwareSummary_->setToolTip(trouble.isEmpty() ? (locked() ? kLockedText : QString())
                                                   : trouble);
}

bool StationWindow::locked() const {
    return station_.config().locked && !station_.config().setup;
}

void StationWindow::showLock() {
    const bool on = locked();
    firmware_->setReadOnly(on);
    browse_->setEnabled(!on);
    add_->setEnabled(!on);
    for (QWidget* w : std::initializer_list<QWidget*>{firmware_, add_, remove_}) {
        w->setToolTip(on ? kLockedText : QString());
    }
    unlock_->setVisible(on);
    showFirmwareCheck();
    refresh();
}

void StationWindow::unlock() {
    if (!locked() ||
        !ask(QStringLiteral(
                 "Unlock the firmware and the slots?\n\nUntil the station is closed, "
                 "the firmware file can be changed (its field and Browse) and slots "
                 "added and removed, and every load after a change uses it. The slots "
                 "file is not written and keeps Locked=true: the next start is locked again, "
                 "with the file's firmware and slots."),
             QStringLiteral("&Yes, unlock"), QStringLiteral("&No, keep locked"))) {
        return;
    }
    station_.unlockUntilClosed();
    showLock();
}

} // namespace tqx::station
