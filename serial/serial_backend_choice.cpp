// Which backend serves a device name.
#include "network/network_port_name.h"
#include "network/network_serial_backend.h"
#include "serial_backend.h"

namespace tqx {

std::unique_ptr<SerialBackend> createSerialBackendFor(const QString& device) {
    return isNetworkPortName(device) ? createNetworkSerialBackend() : createSerialBackend();
}

} // namespace tqx
