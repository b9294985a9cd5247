// The station's window: one row per slot (name, device with its USB description and serial
// number when known, state, progress, elapsed time, confirmed and failed counts), the
// selected slot's device output in a terminal pane like the main window's, and a summary
// line. Closing while loads run asks first; Yes stops them all and closes once every child
// has ended.
#pragma once

#include "station.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;

namespace tqx {
class TTerminalPane;
}

namespace tqx::station {

class StationWindow : public QWidget {
    Q_OBJECT
public:
    enum Column { ColName, ColDevice, ColState, ColProgress, ColElapsed, ColConfirmed, ColFailed };

    explicit StationWindow(Station& station, QWidget* parent = nullptr);

    void setAuto(bool on);
    QTableWidget* table() const { return table_; }
    QLabel* summary() const { return summary_; }
    QPushButton* loadAllButton() const { return loadAll_; }
    QCheckBox* autoBox() const { return auto_; }
    // The pane showing slot index's device output.
    TTerminalPane* paneFor(int index) const;
    QStackedWidget* panes() const { return panes_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void rebuildRows();
    void refreshRow(int index);
    void refreshSummary();
    void tick();
    void addSlot();
    void removeSlot();
    void saveSlots();
    void showProblem(const QString& text);

    Station& station_;
    QLineEdit* firmware_ = nullptr;
    QPushButton* loadAll_ = nullptr;
    QCheckBox* auto_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* stopAll_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QTableWidget* table_ = nullptr;
    QStackedWidget* panes_ = nullptr;
    QLabel* summary_ = nullptr;
    QTimer* clock_ = nullptr;
    bool closeWhenIdle_ = false;
};

} // namespace tqx::station
