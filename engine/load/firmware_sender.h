// Sending the firmware file to the device, one line at a time, each line followed by "\r".
//
// The file is read as bytes and split as FirmwareLineReader says; it is streamed, never held
// whole. The gauge is scaled by the size taken before the first line and by a count that adds
// 2 per line whatever the real line end was.
#pragma once

#include "firmware/firmware_image.h"
#include "firmware/firmware_line_reader.h"
#include "load/front_end.h"
#include "serial_port.h"

#include <QByteArray>
#include <functional>

namespace tqx {

// The gauge's percentage after `counted` of `size` bytes: counted/size, then times 100,
// each rounded to a 64-bit significand as on an x87 FPU, then rounded half to even. Exact
// integer arithmetic, so every platform shows the same figure. Not clamped (can exceed 100);
// a size of 0 or less gives 100.
int progressPercent(qint64 counted, qint64 size);

// progressPercent() for a count that only grows, as a file is sent line by line: worked out
// again only near where it can next change, which is about a hundred times in a file of
// thousands of lines.
class GaugeFigure {
public:
    explicit GaugeFigure(qint64 size) : size_(size) {}
    int at(qint64 counted);

private:
    qint64 size_;
    int percent_ = -1;
    qint64 recountFrom_ = 0; // below this count the figure cannot have moved
};

// What one transmission did. The protocol sets deviceRestarted while it runs; the rest is the
// transmission's.
struct TransmissionReport {
    bool deviceRestarted = false; // the device announced its restart: stop, then look at the rest
    qint64 linesSent = 0;
    qint64 bytesSent = 0;         // each line's "\r" included
    QByteArray sha256;            // of the bytes read, lower-case hex; empty when none was read
    bool terminationSent = false; // an S7/S8/S9 record or the Intel HEX end record went out
    bool stoppedEarly = false;    // AbortSend stopped it before the file's end
    // With deviceRestarted and stoppedEarly: the lines left were only empty lines, or all
    // followed the termination record, so the device had everything it needs.
    bool onlyTrailingLeft = false;
};

// Why the private copy cannot be loaded, found before the port is opened: "The firmware file
// <path> holds no lines" (empty, or a Ctrl-Z first); empty when the load may go on.
QString firmwareImageRefusal(const FirmwareImage& image);

// Sends the private copy of the file named by FirmwareFileName on the port, moving
// ProgressMeter after every line read and stopping before the next line once AbortSend is set.
// Lines go out in batches: the port holds at most about 1024 bytes more than the line has
// carried (a longer line goes alone); once that is queued the transmission sleeps, processing
// events, until the line has carried it down to a low-water mark, and then hands on the next
// batch in one piece. Once AbortSend is set it stops waiting for the output to drain: a device
// that reported an error, or a port that is gone, may never take it.
//
// The copy is the bytes the check read (firmware/firmware_scan.h): nothing done to the
// file or its name meanwhile changes what goes out. When it reaches the end, the bytes after
// a Ctrl-Z are read into the hash too, so that the hash is the file's.
//
// Throws FileError when the copy cannot be read, holds no lines, or has a line of 4096 bytes
// or more (as soon as that much of it is read; the lines before it are handed on first);
// SerialError when a line does not fit the output buffer. `progress`, when given, hears about
// every batch handed on, and about the line that was counted but not sent when AbortSend
// stopped it. `report` is filled as far as it got, also when it throws.
void SendFirmwareFile(TSerialPort& port, const FirmwareImage& image, TransmissionReport& report,
                      const std::function<void(const TransferProgress&)>& progress = {});

} // namespace tqx
