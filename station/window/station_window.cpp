/*
 * Builds the operator's window over a Station and keeps the two in step. Buttons, keys and scans
 * become calls on the station; its signals come back to fill the terminal screens, note when units
 * were done and play sounds, while refresh() redraws totals, button states and the output pane
 * from the station's present state. The view's current row is the one notion of a selected slot,
 * read through currentSlot(). Terminal screens are kept by slot name rather than by row. fitPane()
 * shares the splitter's height between tiles and output, and QSettings keeps the pane's height and
 * fold.
 */
#include "window/station_window.h"

#include "run/station_totals.h"
#include "text/safe_text.h"
#include "usb_identity.h"
#include "window/focus_return.h"
#include "window/scan_reader.h"
#include "window/slot_grid_view.h"
#include "window/slot_list_model.h"
#include "window/slot_look.h"
#include "window/slot_output_view.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace tqx::station {

namespace {

// Where the window keeps what the operator made of it (the output pane's height and fold).
QSettings windowSettings() {
    // A QSettings can be neither copied nor moved, so it has to be made in the return statement
    // itself; a named local returned from here would not compile.
    return QSettings(QStringLiteral("tqxload"), QStringLiteral("tqxload-station"));
}

// Adds what USB tells about the port: a description "UART" and a serial number "A1" add " (UART,
// serial A1)", one of them alone adds just that. With no USB identity, or an empty one, the device
// name stands alone without empty brackets.
QString deviceDescription(const SlotConfig& slot) {
    QString text = slot.device;
    if (const auto usb = usbIdentityOf(slot.device)) {
        QStringList about;
        if (!usb->description.isEmpty()) {
            about << usb->description;
        }
        if (!usb->serialNumber.isEmpty()) {
            about << QStringLiteral("serial %1").arg(usb->serialNumber);
        }
        if (!about.isEmpty()) {
            text += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
        }
    }
    return text;
}

QFont pixelFont(const QFont& base, int pixels, bool bold) {
    QFont f(base);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// A bar across the window in a tone's colour, hidden until wanted; its text in black or white,
// whichever reads better on that colour.
QLabel* colouredBar(const QString& text, SlotTone tone, int pixels, QWidget* parent) {
    auto* bar = new QLabel(text, parent);
    bar->setFont(pixelFont(parent->font(), pixels, true));
    // A plain label does not paint its own background; without this the Window colour set below
    // would not show as a bar.
    bar->setAutoFillBackground(true);
    bar->setContentsMargins(10, 5, 10, 5);
    const QColor background = toneColor(tone);
    const QColor white(Qt::white);
    const QColor black(Qt::black);
    QPalette colours = bar->palette();
    colours.setColor(QPalette::Window, background);
    colours.setColor(QPalette::WindowText,
                     contrastRatio(white, background) >= contrastRatio(black, background) ? white
                                                                                          : black);
    bar->setPalette(colours);
    bar->hide();
    return bar;
}

} // namespace

// The station is held by reference and has to outlive the window. The order of the steps counts:
// widgets come before the layout that holds them, and the pane, splitter and buttons before
// setOutputFolded(), which touches all three.
StationWindow::StationWindow(Station& station, QWidget* parent)
    : QWidget(parent), station_(station) {
    setWindowTitle(kTitle);
    model_ = new SlotListModel(station_, this);
    sound_ = new OperatorSound(station_.config().sound, this);

    // Has to exist before buildButtonRow() runs, because that calls showAuto(), which shows or
    // hides this bar.
    autoBanner_ =
        colouredBar(QStringLiteral("AUTO IS ON: each unit loads by itself when it is plugged in"),
                    SlotTone::Busy, 16, this);

    notice_ = new QLabel(this);
    notice_->setWordWrap(true);
    notice_->setTextFormat(Qt::PlainText); // it quotes scans and names as typed
    notice_->hide();

    summary_ = new QLabel(this);
    summary_->setFont(pixelFont(font(), 18, true));
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Loads whose record could not be written: the log is the bench's memory, so this stays
    // in sight until the station restarts.
    unrecorded_ = colouredBar(QString(), SlotTone::Bad, 14, this);
    unrecorded_->setWordWrap(true);

    slots_ = new SlotGridView(this);
    slots_->setModel(model_);

    pane_ = new QWidget(this);
    paneTitle_ = new QLabel(pane_);
    paneTitle_->setFont(pixelFont(font(), 14, true));
    paneTitle_->setWordWrap(true);
    paneTitle_->setTextFormat(Qt::PlainText);
    output_ = new SlotOutputView(pane_);
    auto* paneLayout = new QVBoxLayout(pane_);
    paneLayout->setContentsMargins(0, 0, 0, 0);
    paneLayout->addWidget(paneTitle_);
    paneLayout->addWidget(output_, 1);

    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->addWidget(slots_);
    splitter_->addWidget(pane_);
    // Dragging the handle cannot squeeze either part to nothing, so the fold button stays the way
    // to put the pane away and outputFolded() tells the truth.
    splitter_->setChildrenCollapsible(false);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buildFileRow());
    layout->addLayout(buildButtonRow());
    layout->addWidget(autoBanner_);
    layout->addWidget(summary_);
    layout->addWidget(notice_);
    layout->addWidget(unrecorded_);
    layout->addWidget(splitter_, 1);
    resize(1000, 700);

    const QSettings settings = windowSettings();
    // Set before the fold, because setOutputFolded() ends in fitPane(), which asks this view for
    // its size hint.
    output_->setPreferredHeight(settings.value(QStringLiteral("OutputHeight"), 0).toInt());
    // With no stored choice the slot count decides: exactly kFoldFromSlots slots still show the
    // output, one more starts with it folded.
    setOutputFolded(
        settings.value(QStringLiteral("OutputFolded"), station_.slotCount() > kFoldFromSlots)
            .toBool());
    // Comes from the operator's drag: the setSizes() call in fitPane() does not emit
    // splitterMoved, so a height forced by a small window does not become the preferred one here.
    connect(splitter_, &QSplitter::splitterMoved, this, [this] {
        output_->setPreferredHeight(output_->height());
        rememberPane();
    });
    // The number of slots decides how much height the tiles ask for, so the split is worked out
    // again.
    connect(&station_, &Station::slotsChanged, this, &StationWindow::fitPane);

    // The selection model belongs to the model set on the view, so this connection has to follow
    // setModel(); setting another model later would bring a new selection model without it.
    connect(slots_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { refresh(); });
    connect(slots_, &QAbstractItemView::activated, this,
            [this](const QModelIndex& index) { openTrace(index.row()); });
    // A click or Space on a failed tile says the operator has seen it: its flash stops.
    connect(slots_, &QAbstractItemView::pressed, this,
            [this](const QModelIndex& index) { station_.acknowledge(index.row()); });
    // With the widget context the key works only while the slot view has the focus, so Space still
    // presses a focused button. The R shortcut below follows the same rule, so an R typed in a
    // text field starts no load.
    auto* seenKey = new QShortcut(QKeySequence(Qt::Key_Space), slots_);
    seenKey->setContext(Qt::WidgetShortcut);
    connect(seenKey, &QShortcut::activated, this, &StationWindow::acknowledgeFailure);
    auto* loadKey = new QShortcut(QKeySequence(Qt::Key_R), slots_);
    loadKey->setContext(Qt::WidgetShortcut);
    connect(loadKey, &QShortcut::activated, this, &StationWindow::loadSelected);
    slots_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(slots_, &QWidget::customContextMenuRequested, this, &StationWindow::showSlotMenu);
    connect(model_, &SlotListModel::refreshed, this, &StationWindow::refresh);
    // A reset drops the view's current index. The view made its own connection to this signal in
    // setModel(), so it has already reset when this runs and the first slot can be selected again.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        if (currentSlot() < 0 && station_.slotCount() > 0) {
            selectSlot(0);
        }
        refresh();
    });
    connectStation();
    auto* focusReturn = new FocusReturn(slots_, this);
    for (QWidget* button :
         std::initializer_list<QWidget*>{browse_, loadAll_, loadFailed_, auto_, stop_, stopAll_,
                                         foldOutput_, openTrace_, add_, remove_, unlock_}) {
        focusReturn->watch(button);
    }
    showLock();
    if (station_.config().serialSource == SerialSource::Scan) {
        auto* reader = new ScanReader(this);
        connect(reader, &ScanReader::scanned, this, &StationWindow::takeScan);
        connect(reader, &ScanReader::broken, this, [this] {
            notice_->setText(QStringLiteral("A scan came in cut short and was not used: scan the "
                                            "label again."));
            notice_->setVisible(true);
        });
    }

    if (station_.slotCount() > 0) {
        selectSlot(0);
    }
    slots_->setFocus();
    // Selecting a slot above already refreshes through currentChanged, but a station without slots
    // selects nothing and still needs its totals and buttons set.
    refresh();
}

// Child widgets are deleted by the QWidget base, after this class's own members are gone. A signal
// sent by a dying child, such as a change of current row, would then run a handler on destroyed
// members, so the connections to this window are cut first. findChildren() searches recursively
// and so reaches nested objects like the view's selection model.
StationWindow::~StationWindow() {
    for (QObject* child : findChildren<QObject*>()) {
        QObject::disconnect(child, nullptr, this, nullptr);
    }
}

// Makes the buttons as children of the window and returns their row without a parent; addLayout()
// in the constructor takes ownership of it.
QLayout* StationWindow::buildButtonRow() {
    // The letter after each & is its Alt key, and the buttons in this row use ten different ones,
    // counting those set in showAuto() and setOutputFolded(). Two buttons sharing a letter would
    // make the key ambiguous, and Qt would then click neither.
    loadAll_ = new QPushButton(QStringLiteral("&Load all"), this);
    loadAll_->setToolTip(QStringLiteral("Load every slot with a unit, except units already "
                                        "confirmed and still plugged in"));
    loadFailed_ = new QPushButton(QStringLiteral("Load fail&ed again"), this);
    loadFailed_->setToolTip(QStringLiteral("Load only the slots whose last load failed (R on a "
                                           "tile loads that slot alone)"));
    auto_ = new QPushButton(this);
    auto_->setCheckable(true);
    auto_->setToolTip(QStringLiteral("Load each unit when it is plugged in"));
    stop_ = new QPushButton(QStringLiteral("&Stop"), this);
    stop_->setToolTip(QStringLiteral("Stop the selected slot's load"));
    stopAll_ = new QPushButton(QStringLiteral("St&op all"), this);
    openTrace_ = new QPushButton(QStringLiteral("Open &trace"), this);
    openTrace_->setToolTip(QStringLiteral("Open the selected slot's last trace, or the trace "
                                          "folder (also Enter or double-click on a slot)"));
    add_ = new QPushButton(QStringLiteral("A&dd slot..."), this);
    remove_ = new QPushButton(QStringLiteral("&Remove slot"), this);
    foldOutput_ = new QPushButton(this);
    foldOutput_->setToolTip(QStringLiteral("Fold the device output away, or show it again; "
                                           "drag its top edge to change its height"));
    unlock_ = new QPushButton(QStringLiteral("Unlo&ck..."), this);
    unlock_->setToolTip(QStringLiteral("Change the firmware or the slots until the station is "
                                       "closed"));
    // Gives auto_ its first text. It is called directly because the toggled handler is not
    // connected yet and the button is already off.
    showAuto(false);

    auto* row = new QHBoxLayout;
    for (QWidget* w :
         std::initializer_list<QWidget*>{loadAll_, loadFailed_, auto_, stop_, stopAll_}) {
        row->addWidget(w);
    }
    row->addStretch(1);
    for (QWidget* w :
         std::initializer_list<QWidget*>{foldOutput_, openTrace_, add_, remove_, unlock_}) {
        row->addWidget(w);
    }
    // Tab goes along the row as it reads, left to right.
    const std::initializer_list<QWidget*> order{loadAll_,    loadFailed_, auto_, stop_,   stopAll_,
                                                foldOutput_, openTrace_,  add_,  remove_, unlock_};
    // Each step links a button with the next, so the loop stops one short of the end: ten buttons
    // make nine links. A button added to the row above needs its place in this list too.
    for (auto it = order.begin(); it + 1 != order.end(); ++it) {
        setTabOrder(*it, *(it + 1));
    }

    connect(loadAll_, &QPushButton::clicked, this, [this] { loadChosen(LoadChoice::All); });
    connect(loadFailed_, &QPushButton::clicked, this,
            [this] { loadChosen(LoadChoice::FailedAgain); });
    // Listens to toggled rather than clicked, so that setAuto() passes through here as well. When
    // there is no firmware, setChecked(false) emits toggled again; that nested call switches the
    // station and the display off, and the return keeps the outer call from switching them on.
    connect(auto_, &QPushButton::toggled, this, [this](bool on) {
        if (on && !station_.config().hasFirmware()) {
            showProblem(QStringLiteral("Choose the firmware file first."));
            auto_->setChecked(false);
            return;
        }
        station_.setAuto(on);
        showAuto(on);
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (currentSlot() >= 0) {
            station_.stop(currentSlot());
        }
    });
    connect(stopAll_, &QPushButton::clicked, this, &StationWindow::stopAll);
    connect(openTrace_, &QPushButton::clicked, this, [this] { openTrace(currentSlot()); });
    connect(add_, &QPushButton::clicked, this, &StationWindow::addSlot);
    connect(remove_, &QPushButton::clicked, this, &StationWindow::removeSlot);
    connect(unlock_, &QPushButton::clicked, this, &StationWindow::unlock);
    // Stored here rather than in setOutputFolded(), so the fold picked by default at startup is
    // not written down as if the operator had chosen it.
    connect(foldOutput_, &QPushButton::clicked, this, [this] {
        setOutputFolded(!outputFolded());
        rememberPane();
    });
    return row;
}

void StationWindow::connectStation() {
    connect(&station_, &Station::slotOutput, this, [this](int index, const QByteArray& bytes) {
        // Written whether or not the slot is selected, so that its output is there when the
        // operator turns to it. The subscript makes an empty screen for a name not seen before.
        screens_[station_.slot(index).config.name].write(bytes);
        if (index == currentSlot()) {
            output_->update();
        }
    });
    connect(&station_, &Station::loadStarted, this, [this](int index) {
        // Started once and left running: the times in unitsDoneAt_ and the rate shown by refresh()
        // both count from this moment, and a restart would mix two time scales.
        if (!sinceFirstLoad_.isValid()) {
            sinceFirstLoad_.start();
        }
        // Each load starts with a clean pane, as the main window's does.
        screens_[station_.slot(index).config.name] = TerminalScreen();
        // Whatever was left typed in the firmware field is not what loads: it goes.
        if (firmware_->text() != station_.config().firmware) {
            firmware_->setText(station_.config().firmware);
            showFirmwareCheck();
        }
        if (index == currentSlot()) {
            output_->update();
        }
    });
    connect(&station_, &Station::loadFinished, this, [this](int index) {
        if (index < 0 || index >= station_.slotCount()) {
            return;
        }
        const SlotStatus& s = station_.slot(index);
        // A unit's first verdict makes the rate; stops, file problems and loads again are not
        // units done.
        if ((s.state == SlotState::Confirmed ||
             (s.state == SlotState::Failed && s.outcome != LoadOutcome::FileProblem)) &&
            s.unitVerdicts == 1) {
            // A unit counts once, at its first verdict: one that fails adds a time here with
            // unitVerdicts at 1, and its confirmation on the next load, with unitVerdicts at 2,
            // adds none.
            unitsDoneAt_ << sinceFirstLoad_.elapsed();
        }
        // At most one sound for each finished load, and the call for the operator goes first. A
        // load that neither calls the operator nor ends confirmed stays silent.
        if (s.callsOperator) {
            sound_->play(OperatorSound::Kind::Failure);
        } else if (s.state == SlotState::Confirmed) {
            sound_->play(OperatorSound::Kind::Confirmed);
        }
        // Copied, because the removal runs later from the event loop, when the reference s may no
        // longer hold and the slot's row may have changed; the name still finds it.
        const QString name = s.config.name;
        // remove() asks and clears in one step, so a waiting request leads to one removal and does
        // not touch a later load of a slot with the same name.
        if (removeWhenStopped_.remove(name)) {
            // Not from inside the station's own signal: the slot's load is still unwinding.
            QTimer::singleShot(0, this, [this, name] { removeSlotNamed(name); });
        }
    });
    // Queued: a box runs an event loop, and none may run inside the station's own handlers.
    connect(&station_, &Station::problem, this, &StationWindow::showProblem, Qt::QueuedConnection);
    // A file problem found by a load (the file gone, changed) shows beside the file at once.
    connect(&station_, &Station::problem, this, &StationWindow::showFirmwareCheck);
    connect(&station_, &Station::releaseChanged, this, &StationWindow::showFirmwareCheck);
    // With closeWhenIdle_ set, the end of the last load closes the window. close() still sends a
    // close event, so the usual close handling applies.
    connect(&station_, &Station::idle, this, [this] {
        if (closeWhenIdle_) {
            close();
        }
    });
}

// Returns -1 when no slot is selected, which callers have to test before asking the station. The
// row is also checked against the station's count, since the view may lag behind it: with 3 slots
// left, a leftover row 3 gives -1.
int StationWindow::currentSlot() const {
    const QModelIndex index = slots_->currentIndex();
    return index.isValid() && index.row() < station_.slotCount() ? index.row() : -1;
}

// When the current row changes by this, currentChanged runs refresh(), so the output pane and the
// buttons follow without a further call.
void StationWindow::selectSlot(int index) {
    slots_->setCurrentIndex(model_->index(index));
}

// Returns null for an index out of range and for a slot that has no screen yet. constFind() is
// used because a lookup by subscript would add an empty screen. The result points into screens_,
// which keeps ownership.
const TerminalScreen* StationWindow::screenFor(int index) const {
    if (index < 0 || index >= station_.slotCount()) {
        return nullptr;
    }
    const auto it = screens_.constFind(station_.slot(index).config.name);
    return it == screens_.constEnd() ? nullptr : &it.value();
}

// isHidden() tells whether the pane itself was hidden. isVisible() would also be false before the
// window is first shown, and the constructor's fitPane() would take the pane for folded.
bool StationWindow::outputFolded() const {
    return pane_->isHidden();
}

// The button names what the next click will do, not the present state. fitPane() comes last
// because a pane shown again needs its share of the height; for a folded one it returns at once.
void StationWindow::setOutputFolded(bool folded) {
    pane_->setHidden(folded);
    foldOutput_->setText(folded ? QStringLiteral("Show o&utput") : QStringLiteral("Hide o&utput"));
    fitPane();
}

void StationWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Once the layout has given the splitter its new size (at the first show it has not yet).
    QMetaObject::invokeMethod(this, &StationWindow::fitPane, Qt::QueuedConnection);
}

// The output gets what the tiles leave over at their comfortable height, within limits: not less
// than its minimum, unless that is more than half the space, and not more than it asks for.
void StationWindow::fitPane() {
    if (outputFolded() || splitter_->height() <= 0) {
        return;
    }
    const int total = splitter_->height() - splitter_->handleWidth();
    const int title = paneTitle_->sizeHint().height();
    const int fewest = output_->minimumSizeHint().height() + title;
    const int asked = output_->sizeHint().height() + title;
    const int left =
        total - SlotGridView::comfortableHeight(splitter_->width(), station_.slotCount());
    // Say total is 600, fewest 100 and asked 220. Tiles wanting 450 leave 150, and the pane gets
    // that; tiles wanting 550 leave 50, raised to 100; tiles wanting 300 leave 300, cut to 220.
    // With a total of only 160 the lower limit falls to 80. The upper limit takes the larger of
    // fewest and asked, so it cannot drop below the lower one, as qBound() requires.
    const int pane = qBound(qMin(fewest, total / 2), left, qMax(fewest, asked));
    splitter_->setSizes({total - pane, pane});
}

// The height is written only while the pane is shown, so folding it keeps the last stored height
// for when it is opened again.
void StationWindow::rememberPane() const {
    QSettings settings = windowSettings();
    settings.setValue(QStringLiteral("OutputFolded"), outputFolded());
    if (!outputFolded() && output_->height() > 0) {
        settings.setValue(QStringLiteral("OutputHeight"), output_->height());
    }
}

// Goes through the button, so that its toggled handler checks for firmware and updates station and
// display together. Asking for the state it already has emits nothing.
void StationWindow::setAuto(bool on) {
    auto_->setChecked(on);
}

// Changes only what is seen, not the station: button text, banner and window title are set
// together so that they cannot disagree.
void StationWindow::showAuto(bool on) {
    auto_->setText(on ? QStringLiteral("&Auto: ON") : QStringLiteral("&Auto: off"));
    autoBanner_->setVisible(on);
    setWindowTitle(on ? kTitle + QStringLiteral(" - Auto on") : kTitle);
}

// Works everything out afresh from the station and keeps nothing between calls, so it may run at
// any time after construction and as often as needed.
void StationWindow::refresh() {
    const UnitTally::Counts units = station_.unitCounts();
    // Filled by position, so the values have to stay in the order of the fields of StationTotals.
    // The second is the units not confirmed: 10 units with 7 confirmed give 3.
    const StationTotals totals{
        units.confirmed,         units.units - units.confirmed,  station_.stoppedCount(),
        station_.loadingCount(), station_.stationProblemCount(), units.firstPass,
        units.verdicts};
    // Before the first load the clock has not started and its elapsed time means nothing, so a
    // dash stands in for the rate.
    summary_->setText(stationSummary(
        totals, sinceFirstLoad_.isValid() ? unitsPerHour(unitsDoneAt_, 0, sinceFirstLoad_.elapsed())
                                          : QStringLiteral("-")));
    // Lost records and lost traces share the one red bar: both need mending before the next.
    QStringList lost;
    for (const QString& text : {station_.unrecordedSummary(), station_.untracedSummary()}) {
        // Empty summaries have to be left out: joining two of them would give a lone line break,
        // which is not an empty text, and the red bar would show with nothing in it.
        if (!text.isEmpty()) {
            lost << text;
        }
    }
    const QString unrecorded = lost.join(u'\n');
    unrecorded_->setText(unrecorded);
    unrecorded_->setVisible(!unrecorded.isEmpty());
    const int current = currentSlot();
    // The test for a selected slot comes first, so the station is not asked about slot -1. A
    // settling slot counts as busy too and can be stopped.
    const bool busy = current >= 0 && (station_.isLoading(current) ||
                                       station_.slot(current).state == SlotState::Settling);
    stop_->setEnabled(busy);
    remove_->setEnabled(current >= 0 && !locked());
    openTrace_->setEnabled(current >= 0);
    showCurrentOutput();
}

void StationWindow::showCurrentOutput() {
    const int current = currentSlot();
    if (current < 0) {
        paneTitle_->setText(QStringLiteral("Device output: no slot selected"));
        output_->showScreen(nullptr);
        return;
    }
    const SlotStatus& s = station_.slot(current);
    // Both values go into one arg() call, which fills them in a single pass. Chained calls would
    // also replace a "%2" that happens to stand in a slot's name.
    QString title =
        QStringLiteral("Device output of %1 - %2").arg(s.config.name, deviceDescription(s.config));
    if (!s.present) {
        title += QStringLiteral(" (absent)");
    }
    if (s.state == SlotState::Failed) {
        // The whole reason here, where the tile has room for the next step only; a reason
        // that is a sentence already keeps its one full stop.
        QString reason = shortReason(s.message);
        if (reason.endsWith(u'.')) {
            reason.chop(1);
        }
        title += QStringLiteral(" - failed: %1. %2").arg(reason, slotLook(s).detail);
    }
    paneTitle_->setText(title);
    paneTitle_->setToolTip(s.message);
    output_->showScreen(screenFor(current));
}

// Tries the slot's own trace first, then the trace folder, and says so if neither is there. An
// index out of range, such as the -1 from the button when no slot is selected, does nothing.
void StationWindow::openTrace(int index) {
    if (index < 0 || index >= station_.slotCount()) {
        return;
    }
    const QString trace = station_.slot(index).trace;
    // The station may still know a path whose file has since been moved or deleted, so the disk is
    // asked too; otherwise the folder is opened instead.
    if (!trace.isEmpty() && QFileInfo(trace).isFile()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(trace));
        return;
    }
    const QString folder = station_.traceFolder();
    if (!QFileInfo(folder).isDir()) {
        showProblem(QStringLiteral("Slot \"%1\" has no trace yet, and the trace folder %2 does "
                                   "not exist yet: a load writes both.")
                        .arg(station_.slot(index).config.name, QDir::toNativeSeparators(folder)));
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace tqx::station
