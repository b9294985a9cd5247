// A slot's name made fit for a trace file's name: no folder separators, no control
// characters, and no longer than 120 bytes. A longer name is cut and given the start of
// its SHA-256, so that two long names that begin alike never share a trace file.
#pragma once

#include <QString>

namespace tqx::station {

QString traceNamePart(const QString& name);

} // namespace tqx::station
