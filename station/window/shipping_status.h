// One line in the station's window on its shipping to the central record: up to date (and
// when the last record went), sending, or how many records wait since when, and why.
#pragma once

#include "log_shipper.h"

#include <QLabel>

class QVBoxLayout;

namespace tqx::station {

class StationShipping;

class ShippingStatus : public QLabel {
    Q_OBJECT
public:
    explicit ShippingStatus(StationShipping& shipping, QWidget* parent = nullptr);

    // The line for a status, as shown.
    static QString lineFor(const ShipStatus& status, const QDateTime& now);

private:
    void display(const ShipStatus& status);
};

// Puts the line at the foot of the station's window.
void addShippingStatus(QVBoxLayout* layout, StationShipping* shipping);

} // namespace tqx::station
