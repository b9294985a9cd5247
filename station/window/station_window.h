// The station's window, made to be read from across a bench: a grid of tiles, one per slot,
// that always shows every slot, each with its state in colour, icon and words; a summary line
// (confirmed, failed, stopped, yield, units an hour; station_totals.h); and the selected slot's
// device output under its name, as wide as the window. The output pane can be folded away (Alt+U)
// and dragged taller or shorter; both are remembered for the next start. The tiles come first:
// the pane shrinks (to its last few rows) to leave them readable, and above kFoldFromSlots it
// starts folded. Enter or double-click on a
// slot (or Open trace) opens its last trace, or the trace folder when it has none.
//
// With SerialSource=scan a USB scanner's quick burst of keys and Enter, typed anywhere in the
// window but its text fields, is a unit's serial (scan_reader.h): it goes to the selected slot,
// or with ScanThenPlug to the next slot whose unit appears.
//
// Operator safety: Stop all, Remove slot and closing the window ask first while loads run,
// and Unlock always (No is the default); Yes to closing stops them all and closes once every child
// has ended. Removing a slot that is loading stops its load and removes the slot when it has ended.
#pragma once

#include "run/station.h"
#include "terminal_screen.h"
#include "window/operator_sound.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;

namespace tqx::station {

class SlotGridView;
class SlotListModel;
class SlotOutputView;

class StationWindow : public QWidget {
    Q_OBJECT
public:
    // The window's title, also that of its question boxes.
    static inline const QString kTitle = QStringLiteral("TQX520 Load Station");
    // Above this many slots the output pane starts folded, unless the operator chose otherwise.
    static constexpr int kFoldFromSlots = 32;

    explicit StationWindow(Station& station, QWidget* parent = nullptr);
    // The children go after this object's own part: none of their signals (a field losing the
    // focus as it goes) may reach a handler of a window that is no longer one.
    ~StationWindow() override;

    void setAuto(bool on);
    // The slot whose output the pane shows, or -1.
    int currentSlot() const;
    void selectSlot(int index);
    // Slot index's device output so far; nullptr for no such slot.
    const TerminalScreen* screenFor(int index) const;

    SlotGridView* slotView() const { return slots_; }
    SlotListModel* model() const { return model_; }
    const OperatorSound& sound() const { return *sound_; }
    QLabel* summary() const { return summary_; }
    QLabel* unrecordedWarning() const { return unrecorded_; }
    QLabel* paneTitle() const { return paneTitle_; }
    SlotOutputView* outputView() const { return output_; }
    QPushButton* loadAllButton() const { return loadAll_; }
    QPushButton* loadFailedButton() const { return loadFailed_; }
    // What the last load button did beyond starting loads ("1 slot left alone: ..."), or empty.
    QLabel* notice() const { return notice_; }
    // R on the selected tile, and its context menu: load that slot alone.
    void loadSelected();
    // A scanned serial (SerialSource=scan): to the selected slot, or with ScanThenPlug to the
    // next slot whose unit appears; what became of it is told in the notice.
    void takeScan(const QString& text);
    QPushButton* autoButton() const { return auto_; }
    QPushButton* stopAllButton() const { return stopAll_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* openTraceButton() const { return openTrace_; }
    QPushButton* foldOutputButton() const { return foldOutput_; }
    QLineEdit* firmwareField() const { return firmware_; }
    QLabel* firmwareSummary() const { return firmwareSummary_; }
    QPushButton* addButton() const { return add_; }
    // Shown while the slots file locks the firmware and the slots: asks, then unlocks them
    // until the station is closed (No is the default).
    QPushButton* unlockButton() const { return unlock_; }
    bool outputFolded() const;
    void setOutputFolded(bool folded);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLayout* buildFileRow();
    QLayout* buildButtonRow();
    void connectStation();
    void refresh();
    void showCurrentOutput();
    // Space on the grid: the selected tile's failure is seen, or else the first one flashing.
    void acknowledgeFailure();
    void showAuto(bool on);
    void openTrace(int index);
    void stopAll();
    void loadChosen(LoadChoice choice);
    void showSlotMenu(const QPoint& at);
    void addSlot();
    void removeSlot();
    // Asks whether to remove the named slot, the question following the slot's state while it
    // is open; true for Yes. The slot may be gone when it returns.
    bool askRemove(const QString& name);
    void removeSlotNamed(const QString& name);
    void saveSlots();
    void showProblem(const QString& text);
    void rememberPane() const;
    // The output pane gets what the tiles leave at a readable height, up to the height it asks.
    void fitPane();
    void applyFirmware(const QString& path);
    void showFirmwareCheck();
    void showRelease(const ReleaseInForce& release);
    bool locked() const;
    void unlock();
    void showLock();
    // A question with No as the default; true for Yes.
    bool ask(const QString& text, const QString& yesText, const QString& noText);

    Station& station_;
    SlotListModel* model_ = nullptr;
    QLineEdit* firmware_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLabel* firmwareSummary_ = nullptr;
    QPushButton* loadAll_ = nullptr;
    QPushButton* loadFailed_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* auto_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* stopAll_ = nullptr;
    QPushButton* openTrace_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* unlock_ = nullptr;
    QPushButton* foldOutput_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* pane_ = nullptr;
    QLabel* autoBanner_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* unrecorded_ = nullptr;
    SlotGridView* slots_ = nullptr;
    QLabel* paneTitle_ = nullptr;
    SlotOutputView* output_ = nullptr;
    // Each slot's device output, by slot name, so that adding or removing a slot keeps the
    // others' output.
    QHash<QString, TerminalScreen> screens_;
    QElapsedTimer sinceFirstLoad_;
    QList<qint64> unitsDoneAt_;       // on sinceFirstLoad_'s clock
    QSet<QString> removeWhenStopped_; // slots to remove once their load has ended
    OperatorSound* sound_ = nullptr;
    bool closeWhenIdle_ = false;
    bool firmwareChosen_ = false; // here, rather than by the slots file or the command line
};

} // namespace tqx::station
