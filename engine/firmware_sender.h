// Sending the firmware file to the device, one line at a time, each line followed by "\r".
//
// The file is read as bytes: a line ends at CR, one LF right after that CR belongs to the line
// end, an LF anywhere else is an ordinary byte; the file ends at its physical end or at the
// first Ctrl-Z. The file is streamed, never held whole. The gauge is scaled by the size taken
// before the first line and by a count that adds 2 per line whatever the real line end was.
#pragma once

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

// Splits a byte stream into firmware lines, across however the stream was chunked.
class FirmwareLineReader {
public:
    // Fills buf with up to max bytes; returns how many, 0 at the physical end. Throws on error.
    using ReadChunk = std::function<qint64(char* buf, qint64 max)>;

    explicit FirmwareLineReader(ReadChunk read, qint64 chunkSize = 64 * 1024);

    // The next line without its line end; false when the file has ended (no byte left, or
    // a Ctrl-Z is next), and from then on.
    bool next(QByteArray& line);

private:
    bool fill(); // false at the physical end
    ReadChunk read_;
    QByteArray chunk_;
    qint64 chunkSize_;
    qsizetype pos_ = 0;
    bool ended_ = false;
};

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
