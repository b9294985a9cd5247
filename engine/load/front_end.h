// What the load engine needs from whoever shows a load to a person: the GUI's window or the
// command line. The device's output does not pass through here: a front end that shows it
// listens to the port's bytesReceived() itself.
#pragma once

#include "load/load_state.h"
#include "serial_port.h"

#include <QString>
#include <optional>

namespace tqx {

// Where a transmission stands after one more line has been read.
struct TransferProgress {
    qint64 bytes = 0; // bytes queued for sending so far, each line's "\r" included
    // Bytes of the file read so far, each line's own line end included, so that the whole
    // file reads as its size. Filled by the transmission; 0 from one that does not count it.
    qint64 fileBytes = 0;
    qint64 lines = 0;   // lines queued so far
    qint64 counted = 0; // what the gauge counts: every line read, plus 2 per line
    qint64 size = 0;    // the file's size when the transmission began
    int percent = 0;    // the gauge's figure, before the display clamps it
};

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
    // Optional hooks for front ends that report more than the gauge (the command line).
    virtual void transferProgress(const TransferProgress&) {}
    virtual void loadStateChanged(TLoadState) {}
    // The transmission has moved no byte either way for `ms` (10 s or more); once per stall.
    virtual void transferStalled(qint64 /*ms*/) {}
};

} // namespace tqx
