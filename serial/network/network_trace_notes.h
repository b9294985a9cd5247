// The words a network port writes into the trace beside the payload: where it connected,
// which Telnet options were agreed, the line settings asked for and those the server
// confirmed. Pure functions of what the backend knows; no socket is touched.
#pragma once

#include "../serial_backend.h"
#include "network_port_name.h"
#include "telnet_codec.h"

#include <QHostAddress>
#include <QString>

namespace tqx::network_notes {

QString connecting(const NetworkPortName& name);
QString connected(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                  quint16 localPort);
// The options in force on each side once the server answered, and its signature if it sent one.
QString optionsAgreed(const telnet::TelnetCodec& codec);
QString settingsRequested(const LineSettings& settings);
// The settings the server has confirmed so far; empty while it has confirmed none.
QString settingsConfirmed(const telnet::ComPortReport& report);

} // namespace tqx::network_notes
