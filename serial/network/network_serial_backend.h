// SerialBackend for ports across the network: RFC 2217 (Telnet COM port control) and raw TCP,
// on QTcpSocket and the event loop. It lives in a module of its own (tqxserial-network), loaded
// the first time a network port is opened, so that a load on a local port never loads Qt
// Network and the libraries it brings. The serial line itself is the far end's (ser2net or a
// device server); this side only speaks to it.
//
// Contract: open() connects (at most 5 s, waiting in an event loop), then for RFC 2217 waits
// for the server's answer to the COM port option and sends the line settings, the modem lines
// and a purge without waiting for their acknowledgements. Failures throw SerialError naming
// HOST:PORT. read() hands out payload only. A socket:// port throws on setBreak(true).
#pragma once

#include "../serial_backend.h"
#include "network_port_name.h"

#include <memory>

namespace tqx {

// Loads the module once, and makes a backend; throws SerialError when the module is missing.
std::unique_ptr<SerialBackend> createNetworkSerialBackend();

} // namespace tqx
