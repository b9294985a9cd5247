// Serial ports for a person: the --list-ports table and the question asked when no port
// is configured. Port numbers map to devices through the resolver set on the port.
#pragma once

#include "serial_port.h"

#include <QList>
#include <optional>

namespace tqx::cli {

// Prints the ports to stdout (a table, or one JSON object per port); never fails, also when
// the machine has no serial port at all.
void printPortList(const TSerialPort& port, bool json);

// Lists the candidates on stderr and reads a choice from stdin ("3" or "COM3"). Nothing
// when stdin is not a terminal, or the person gives no valid choice.
std::optional<quint16> askForPort(const QList<PortCandidate>& candidates);

bool stdinIsTerminal();

} // namespace tqx::cli
