/*
 * Shows a Station as a table, one row per slot, and passes the operator's clicks back to it. Row
 * i, pane i and station slot i belong together by position alone, so rebuildRows remakes rows and
 * panes together when the station signals slotsChanged. Buttons call the station; its signals then
 * refresh rows, feed the panes or raise a message, and a one-second timer moves the elapsed times
 * in between. A close during loads is put off: closeEvent asks, stops the loads, and the station's
 * idle signal closes the window later.
 */
#include "station_window.h"

#include "slots_file.h"
#include "terminal_pane.h"
#include "usb_identity.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tqx::station {

namespace {

// Cuts to whole seconds and lets minutes run past 60: 3725900 ms gives 3725 s, shown as 62:05.
QString minutesSeconds(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString deviceText(const SlotConfig& slot, bool present) {
    QString text = slot.device;
    if (const auto usb = usbIdentityOf(slot.device)) {
        QStringList about;
        if (!usb->description.isEmpty()) {
            about << usb->description;
        }
        if (!usb->serialNumber.isEmpty()) {
            about << QStringLiteral("serial %1").arg(usb->serialNumber);
        }
        // A USB identity with neither description nor serial number adds nothing, so no empty
        // brackets appear.
        if (!about.isEmpty()) {
            text += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
        }
    }
    if (!present) {
        text += QStringLiteral(" - not present");
    }
    return text;
}

} // namespace

// The station is kept by reference and must outlive the window. Widgets come first, connections
// next and rebuildRows last, because it writes to the table, the panes, the summary and the Remove
// button.
StationWindow::StationWindow(Station& station, QWidget* parent)
    : QWidget(parent), station_(station) {
    setWindowTitle(QStringLiteral("TQX520 Load Station"));

    // Filled before textChanged is connected, so showing the configured path does not send it back
    // to the station.
    firmware_ = new QLineEdit(station_.config().firmware, this);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(new QLabel(QStringLiteral("Firmware"), this));
    fileRow->addWidget(firmware_, 1);
    fileRow->addWidget(browse);

    loadAll_ = new QPushButton(QStringLiteral("&Load all"), this);
    auto_ = new QCheckBox(QStringLiteral("&Auto"), this);
    auto_->setToolTip(QStringLiteral("Load each unit when it is plugged in"));
    stop_ = new QPushButton(QStringLiteral("&Stop"), this);
    stopAll_ = new QPushButton(QStringLiteral("Stop a&ll"), this);
    add_ = new QPushButton(QStringLiteral("A&dd slot..."), this);
    remove_ = new QPushButton(QStringLiteral("&Remove slot"), this);
    auto* buttons = new QHBoxLayout;
    // The element type is spelled out because a check box among push buttons leaves no common type
    // to deduce.
    for (QWidget* w : std::initializer_list<QWidget*>{loadAll_, auto_, stop_, stopAll_}) {
        buttons->addWidget(w);
    }
    buttons->addStretch(1);
    buttons->addWidget(add_);
    buttons->addWidget(remove_);

    // The column count and the order of the headers must match the Column enum.
    table_ = new QTableWidget(0, 7, this);
    table_->setHorizontalHeaderLabels({QStringLiteral("Slot"), QStringLiteral("Device"),
                                       QStringLiteral("State"), QStringLiteral("Progress"),
                                       QStringLiteral("Elapsed"), QStringLiteral("Confirmed"),
                                       QStringLiteral("Failed")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(ColDevice, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(ColState, QHeaderView::Stretch);

    panes_ = new QStackedWidget(this);
    summary_ = new QLabel(this);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fileRow);
    layout->addLayout(buttons);
    layout->addWidget(table_, 1);
    layout->addWidget(panes_, 0, Qt::AlignHCenter);
    layout->addWidget(summary_);
    resize(900, 520);

    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen =
            QFileDialog::getOpenFileName(this, QStringLiteral("Firmware file"), firmware_->text());
        // A cancelled dialog returns an empty string, and the old path stays.
        if (!chosen.isEmpty()) {
            firmware_->setText(chosen);
        }
    });
    // Each edit reaches the station at once, and a browsed file takes the same way through
    // setText.
    connect(firmware_, &QLineEdit::textChanged, &station_, &Station::setFirmware);
    connect(loadAll_, &QPushButton::clicked, this, [this] {
        if (firmware_->text().isEmpty()) {
            showProblem(QStringLiteral("Choose the firmware file first."));
            return;
        }
        station_.loadAll();
    });
    connect(auto_, &QCheckBox::toggled, this, [this](bool on) {
        if (on && firmware_->text().isEmpty()) {
            showProblem(QStringLiteral("Choose the firmware file first."));
            // Unchecking fires toggled again with false. That inner call skips the check and
            // reaches setAuto(false), so box and station agree.
            auto_->setChecked(false);
            return;
        }
        station_.setAuto(on);
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        // currentRow() is -1 when no cell is current.
        if (table_->currentRow() >= 0) {
            station_.stop(table_->currentRow());
        }
    });
    connect(stopAll_, &QPushButton::clicked, &station_, &Station::stopAll);
    connect(add_, &QPushButton::clicked, this, &StationWindow::addSlot);
    connect(remove_, &QPushButton::clicked, this, &StationWindow::removeSlot);
    connect(table_, &QTableWidget::currentCellChanged, this, [this](int row) {
        // The table can change its current row while rebuildRows has the panes taken down, so the
        // row is checked against the panes there are.
        if (row >= 0 && row < panes_->count()) {
            panes_->setCurrentIndex(row);
        }
    });

    connect(&station_, &Station::slotChanged, this, [this](int index) {
        refreshRow(index);
        refreshSummary();
    });
    connect(&station_, &Station::slotOutput, this, [this](int index, const QByteArray& bytes) {
        // paneFor gives null for an index without a pane, and the bytes are then dropped.
        if (TTerminalPane* pane = paneFor(index)) {
            pane->takeBytes(bytes);
        }
    });
    connect(&station_, &Station::slotsChanged, this, &StationWindow::rebuildRows);
    connect(&station_, &Station::problem, this, &StationWindow::showProblem);
    connect(&station_, &Station::idle, this, [this] {
        // Set only after the operator agreed to stop everything. close() runs closeEvent again,
        // which accepts once nothing is loading.
        if (closeWhenIdle_) {
            close();
        }
    });

    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &StationWindow::tick);
    clock_->start();

    rebuildRows();
}

TTerminalPane* StationWindow::paneFor(int index) const {
    return qobject_cast<TTerminalPane*>(panes_->widget(index));
}

// Works through the check box, so a caller meets the same firmware check as a click: with no file
// chosen the message appears and the box ends up unchecked.
void StationWindow::setAuto(bool on) {
    auto_->setChecked(on);
}

void StationWindow::rebuildRows() {
    // Panes keep their output across a rebuild only by slot position; a rebuild follows
    // adding or removing a slot, so a fresh pane per slot is what the person expects.
    while (panes_->count() > 0) {
        QWidget* w = panes_->widget(0);
        // removeWidget only takes the page out of the stack without destroying it, hence the
        // delete.
        panes_->removeWidget(w);
        delete w;
    }
    table_->setRowCount(station_.slotCount());
    for (int i = 0; i < station_.slotCount(); ++i) {
        // ColProgress is left out because it holds a widget. The other columns must each get an
        // item here, since refreshRow and tick use item() without a null check.
        for (int c : {ColName, ColDevice, ColState, ColElapsed, ColConfirmed, ColFailed}) {
            table_->setItem(i, c, new QTableWidgetItem);
        }
        auto* bar = new QProgressBar;
        bar->setRange(0, 100);
        table_->setCellWidget(i, ColProgress, bar);
        // Added in slot order, which is what makes the stack index equal the slot index. The stack
        // takes ownership.
        panes_->addWidget(new TTerminalPane);
        refreshRow(i);
    }
    if (station_.slotCount() > 0 && table_->currentRow() < 0) {
        table_->setCurrentCell(0, ColName);
    }
    refreshSummary();
}

void StationWindow::refreshRow(int i) {
    // An index without a row is ignored; rebuildRows calls this for each row as it makes it.
    if (i < 0 || i >= table_->rowCount()) {
        return;
    }
    const SlotStatus& s = station_.slot(i);
    table_->item(i, ColName)->setText(s.config.name);
    table_->item(i, ColDevice)->setText(deviceText(s.config, s.present));
    table_->item(i, ColState)->setText(slotStateText(s));
    table_->item(i, ColState)->setToolTip(slotStateText(s));
    table_->item(i, ColElapsed)->setText(minutesSeconds(station_.elapsedMs(i)));
    table_->item(i, ColConfirmed)->setText(QString::number(s.confirmed));
    table_->item(i, ColFailed)->setText(QString::number(s.failed));
    if (auto* bar = qobject_cast<QProgressBar*>(table_->cellWidget(i, ColProgress))) {
        bar->setValue(s.percent);
    }
}

void StationWindow::refreshSummary() {
    const QString unrecorded = station_.unrecordedSummary();
    // The unrecorded text is joined on after the arg calls, so a percent sign in it cannot be
    // taken for a place marker.
    summary_->setText(QStringLiteral("Units confirmed: %1    failed: %2    in progress: %3")
                          .arg(station_.confirmedCount())
                          .arg(station_.failedCount())
                          .arg(station_.loadingCount()) +
                      (unrecorded.isEmpty() ? QString() : QStringLiteral("    ") + unrecorded));
    remove_->setEnabled(station_.slotCount() > 0);
}

// Touches only the elapsed cell of loading slots; the rest of a row waits for slotChanged. It
// relies on the table having a row for each station slot.
void StationWindow::tick() {
    for (int i = 0; i < station_.slotCount(); ++i) {
        if (station_.isLoading(i)) {
            table_->item(i, ColElapsed)->setText(minutesSeconds(station_.elapsedMs(i)));
        }
    }
}

// exec() runs its own event loop: the caller waits until the message is dismissed, while timers
// and station signals go on being handled.
void StationWindow::showProblem(const QString& text) {
    QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

void StationWindow::addSlot() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Add slot"));
    auto* name = new QLineEdit(&dialog);
    auto* device = new QLineEdit(&dialog);
    device->setPlaceholderText(QStringLiteral("/dev/serial/by-id/..."));
    auto* baud = new QComboBox(&dialog);
    baud->addItems({QStringLiteral("115200"), QStringLiteral("38400")});
    // The list is not editable, so a configured rate that is not in it, say 9600, leaves the first
    // entry, 115200, selected.
    baud->setCurrentText(QString::number(station_.config().baud));
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    auto* form = new QFormLayout(&dialog);
    form->addRow(QStringLiteral("Name"), name);
    form->addRow(QStringLiteral("Device"), device);
    form->addRow(QStringLiteral("Baud"), baud);
    form->addRow(box);
    connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // OK with a blank device counts as a cancel.
    if (dialog.exec() != QDialog::Accepted || device->text().trimmed().isEmpty()) {
        return;
    }
    SlotConfig slot;
    slot.device = device->text().trimmed();
    slot.name = name->text().trimmed().isEmpty() ? slot.device : name->text().trimmed();
    slot.baud = baud->currentText().toInt();
    // An empty answer means the slot was taken. The table is not touched here, as its rows follow
    // from slotsChanged, and a refused slot is never written to the file.
    const QString trouble = station_.addSlot(slot);
    if (!trouble.isEmpty()) {
        showProblem(trouble);
        return;
    }
    saveSlots();
}

void StationWindow::removeSlot() {
    // The row number is the slot index. With no current cell it is -1, and judging that is left to
    // the station.
    const QString trouble = station_.removeSlot(table_->currentRow());
    if (!trouble.isEmpty()) {
        showProblem(trouble);
        return;
    }
    saveSlots();
}

void StationWindow::saveSlots() {
    if (station_.config().slotsFile.isEmpty()) {
        return; // slots from the command line live as long as the window
    }
    // Works on a copy, so putting the field's firmware path into what is written leaves the
    // station's own configuration alone.
    StationConfig saved = station_.config();
    saved.firmware = firmware_->text();
    const QString trouble = writeSlotsFile(saved.slotsFile, saved);
    // A failed write is reported but not rolled back: the added or removed slot stays as it is in
    // the station.
    if (!trouble.isEmpty()) {
        showProblem(trouble);
    }
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (!station_.anyLoading()) {
        event->accept();
        return;
    }
    // Refused before asking, so the window stays open whatever the answer; after Yes it is the
    // idle signal that closes it.
    event->ignore();
    if (closeWhenIdle_) {
        return; // already stopping
    }
    QMessageBox ask(QMessageBox::Question, windowTitle(),
                    QStringLiteral("%1 load(s) are running. Stop them all and close?")
                        .arg(station_.loadingCount()),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Enter pressed by habit must not stop running loads.
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() == QMessageBox::Yes) {
        // Set before stopAll(), so that an idle signal raised during that call already finds it.
        closeWhenIdle_ = true;
        station_.stopAll();
    }
}

} // namespace tqx::station
