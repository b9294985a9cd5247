// Sending the firmware file to the device, one line at a time, each line followed by "\r".
//
// The file is read as bytes and split as FirmwareLineReader says; it is streamed, never held
// whole. The gauge is scaled by the size taken before the first line and by a count that adds
// 2 per line whatever the real line end was.
#pragma once

#include "firmware_line_reader.h"
#include "front_end.h"
#include "serial_port.h"

#include <QByteArray>
#include <functional>

namespace tqx {

// The gauge's percentage after `counted` of `size` bytes: counted/size, then times 100,
// each rounded to a 64-bit significand as on an x87 FPU, then rounded half to even. Exact
// integer arithmetic, so every platform shows the same figure. Not clamped (can exceed 100);
// a size of 0 or less gives 100.
int progressPercent(qint64 counted, qint64 size);

// Sends the file named by FirmwareFileName on the port, moving ProgressMeter after every line,
// stopping before the next line once AbortSend is set, and keeping at most 1024 bytes waiting
// to go out after each line (events are processed meanwhile). Once AbortSend is set it stops
// waiting for the output to drain: a device that reported an error, or a port that is gone,
// may never take it. Throws FileError when the file
// cannot be opened or read, and SerialError when a line does not fit the output buffer.
// `progress`, when given, hears about every line counted.
void SendFirmwareFile(TSerialPort& port,
                      const std::function<void(const TransferProgress&)>& progress = {});

} // namespace tqx
