/*
 * Turns each shipping status into one line of text, with a colour and a tooltip while records
 * wait. The wording sits in the static lineFor, which takes the current time as an argument and so
 * depends on no widget or clock.
 */
#include "window/shipping_status.h"

#include "process/wall_clock.h"
#include "run/station_shipping.h"
#include "text/safe_text.h"

#include <QVBoxLayout>

namespace tqx::station {

namespace {

// Both times are made local before their dates are compared, so "today" is the operator's day and
// not the UTC one.
QString when(const QDateTime& t, const QDateTime& now) {
    const QDateTime local = t.toLocalTime();
    return local.date() == now.toLocalTime().date()
               ? local.toString(QStringLiteral("HH:mm"))
               : local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

ShippingStatus::ShippingStatus(StationShipping& shipping, QWidget* parent) : QLabel(parent) {
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setWordWrap(true);
    // Shown once by hand, since the signal only brings later changes.
    display(shipping.status());
    connect(&shipping, &StationShipping::statusChanged, this, &ShippingStatus::display);
}

QString ShippingStatus::lineFor(const ShipStatus& status, const QDateTime& now) {
    switch (status.state) {
    case ShipStatus::State::Starting:
        return QStringLiteral("Central record: connecting...");
    case ShipStatus::State::Sending:
        return QStringLiteral("Central record: sending, %1 records to go").arg(status.waiting);
    case ShipStatus::State::UpToDate:
        return QStringLiteral("Central record: every record shipped (up to date since %1)")
            .arg(when(status.since, now));
    case ShipStatus::State::Waiting:
        // Waiting is handled after the switch, so each path returns a line.
        break;
    }
    // Time and problem go into one arg call, so a percent sign in the problem text is not filled
    // in as a marker.
    return QStringLiteral("Central record: %1 records waiting in the log since %2, sent when "
                          "this is put right: %3.")
        .arg(status.waiting)
        .arg(when(status.since, now), safeText(status.problem));
}

void ShippingStatus::display(const ShipStatus& status) {
    setText(lineFor(status, wallClockUtc()));
    const bool waiting = status.state == ShipStatus::State::Waiting;
    // An empty style sheet takes the warning colour off again.
    setStyleSheet(waiting ? QStringLiteral("color: #a04000;") : QString());
    setToolTip(waiting ? safeText(status.problem) : QString());
}

void addShippingStatus(QVBoxLayout* layout, StationShipping* shipping) {
    if (layout != nullptr && shipping != nullptr) {
        layout->addWidget(new ShippingStatus(*shipping));
    }
}

} // namespace tqx::station
