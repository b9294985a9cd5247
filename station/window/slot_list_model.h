// The station's slots as a list model for the window's slot view. Reads the station's state
// when asked, and tells the view of changes on a timer rather than per event: with dozens of
// slots each sending progress, the view redraws a few times a second at most.
#pragma once

#include "run/station.h"

#include <QAbstractListModel>
#include <QSet>
#include <QTimer>

namespace tqx::station {

class SlotListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kRedrawMs = 250;
    static constexpr int kFlashTicks = 2; // redraws per half period of a failure's flash

    explicit SlotListModel(Station& station, QObject* parent = nullptr);

    const Station& station() const { return station_; }
    // Whether slots calling the operator show their flash now; it turns every kFlashTicks.
    bool flashOn() const { return flashOn_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    // Display: the slot's name; tool tip and accessible text: everything known of it.
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    // The changes gathered since the last redraw went out (also when there were none).
    void refreshed();

private:
    void flush();

    Station& station_;
    QSet<int> changed_;
    QTimer redraw_;
    int ticks_ = 0;
    bool flashOn_ = true;
};

} // namespace tqx::station
