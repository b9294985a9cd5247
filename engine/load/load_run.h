// Room load/: one load from start to end - the run and its protocol states, the link, the
// line-by-line transmission, outcome codes, and what it asks of a front end. May include
// serial/ and the firmware/, settings/ and hashing/ rooms.

// A whole load, from an opened link to a closed one, shared by the window and the command line.
#pragma once

#include "firmware/firmware_image.h"
#include "load/front_end.h"
#include "serial_port.h"

#include <QString>
#include <QStringList>

namespace tqx {

enum class LoadOutcome {
    Confirmed,   // the device announced its reboot after the file and "!\r" was sent
    DeviceError, // the device answered "error "
    TimedOut,    // no answer in time
    FileProblem, // firmware file missing or unreadable, or a line too long for the buffer
    PortError,   // the port could not be opened, or the device went away
    Interrupted, // ended at the person's request
};

struct LoadOptions {
    bool carriageReturnStart = false; // begin with "\r" instead of a break
    // After the go-ahead, end the load as timed out when no byte has left and none arrived
    // for this long; 0 waits for ever (the person may end the wait).
    qint64 waitLimitMs = 0;
};

struct LoadResult {
    LoadOutcome outcome = LoadOutcome::PortError;
    // The message of an error that escaped the load, for the default exception box;
    // empty when none did. Shown by the caller after it has restored its controls.
    QString exceptionMessage;
    // The error message the person was given (the first, if several); empty when none.
    QString message;
    // SHA-256 of the firmware bytes the transmission read, lower-case hex (the whole file's
    // when it reached the end); empty when nothing was read.
    QByteArray firmwareSha256;
    qint64 bytesSent = 0; // firmware bytes queued, each line's "\r" included
    qint64 linesSent = 0;
    // What the device printed before the go-ahead (all it printed, when none came), as
    // load/device_text.h writes it; empty when it printed nothing.
    QString deviceText;
    // The same bytes as received (at most the first 4 KiB), for finding the unit's serial in.
    QByteArray deviceBytes;
};

// True when the first argument after the program name, ASCII letters upper-cased, is "/S".
bool carriageReturnStartRequested(const QStringList& arguments);

// Begins the device dialogue on an open port; nothing when a load already runs. A load with no
// firmware (the file was not there) is reported through the error box.
void StartLoad(TSerialPort& port, const LoadOptions& options);
// The protocol state machine: call it from the port's OnTriggerData and OnTriggerTimer.
// Throws nothing: a failure (file unreadable, line too long, port gone) is shown in the
// default exception box and ends the load.
void HandleTrigger(TSerialPort& port, quint32 handle);

// Opens the link, starts the dialogue, waits (blocking in the event loop) until the load is
// over, and closes the link whatever happened. Throws nothing. The caller must already have
// connected the port's OnTriggerData and OnTriggerTimer to HandleTrigger: the events are the
// front end's, as the window's handlers are. Front ends reach it through session/, which
// hands it the private copy of the checked file as `firmware` (none: the file was not there,
// and the load reports "Cannot locate update file" once the port is open).
// Firmware that holds no lines is refused before the port is opened; "l\r" answered by "error "
// ends the load, and so do more than ten "reboot." answers to it; a restart announced with file
// lines still unsent fails the load unless only empty lines or lines after the termination record
// were left.
LoadResult RunLoad(TSerialPort& port, LoadFrontEnd& frontEnd, const LoadOptions& options,
                   const FirmwareImage* firmware);

// Ends a running load in any state (Ctrl-C on the command line): the transmission stops
// before its next line and the run closes the link; an opening still waiting for a network
// port ends at once. The outcome is Interrupted.
void InterruptLoad();

// Bounds the running load's wait after the go-ahead to ms without progress (as
// LoadOptions::waitLimitMs), unless a shorter bound is already in force: for a front end that
// learns mid-load that nobody is left to end an endless wait.
void LimitLoadWait(qint64 ms);

} // namespace tqx
