// Bracketing a load: OpenLink configures and opens the port and creates the load's four
// triggers; CloseLink lets the link run for one more second, writes the trace file (in the
// trace folder of file_locations.h), removes the triggers and closes the port.
//
// OpenLink throws whatever opening the port throws (SerialError); LoadState is lsReady from
// its first step on, also on failure. CloseLink is harmless on a port that never opened; if
// writing the trace fails it still removes the triggers and closes, then rethrows.
#pragma once

#include "serial_port.h"

#include <QString>

namespace tqx {

// The device's go-ahead for the file, matched regardless of case.
inline constexpr char kGoAheadText[] = "file transfer...\r\n";

void OpenLink(TSerialPort& port);
// keepLinkRunning false skips the second: for an opening that was interrupted before the port
// opened, where nothing can be in flight and a person is waiting for the program to end.
void CloseLink(TSerialPort& port, bool keepLinkRunning = true);

} // namespace tqx
