// What the load engine needs from whoever shows a load to a person: the GUI's window or the
// command line. The device's output does not pass through here: a front end that shows it
// listens to the port's bytesReceived() itself.
#pragma once

#include "serial_port.h"

#include <QString>
#include <optional>

namespace tqx {

// The gauge the transmission moves ("ProgressMeter").
class ProgressDisplay {
public:
    virtual ~ProgressDisplay() = default;
    // Percent as computed; the display clamps it to 0..100 and redraws only on a change.
    virtual void setProgress(int percent) = 0;
};

class LoadFrontEnd {
public:
    virtual ~LoadFrontEnd() = default;
    // The error box ("Error", error icon, OK). Serial events keep running while it is open;
    // it returns when the person has closed it.
    virtual void showError(const QString& message) = 0;
    // The default exception box for an error that escaped a handler; the program goes on.
    virtual void showException(const QString& message) = 0;
    // Port chooser for a load with no port configured; see TSerialPort::PortPrompt.
    virtual std::optional<QString> choosePort(const QList<PortCandidate>& candidates) = 0;
    // The gauge; never null while a load runs.
    virtual ProgressDisplay& progressDisplay() = 0;
};

} // namespace tqx
