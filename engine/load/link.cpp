#include "load/link.h"

#include "load/load_state.h"
#include "serial_error.h"
#include "settings/baud_rate.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"
#include "settings/port_map.h"
#include "tick_clock.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <exception>

namespace tqx {

namespace {

constexpr int kBufferFull = 3072;
constexpr int kBufferResume = 1024;
constexpr int kTraceEntries = 50000;
constexpr quint32 kCloseGraceMs = 1000;

// Events keep running meanwhile; the wait blocks in the event loop.
void processEventsFor(quint32 ms) {
    const quint32 start = millisecondClock();
    for (quint32 elapsed = 0; elapsed < ms; elapsed = millisecondClock() - start) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        whenMillisecondClockMoves(&loop, [&loop] { loop.quit(); });
        timer.start(int(ms - elapsed));
        loop.exec();
    }
}

// Installed, the trace folder may not exist yet; a write that still fails reports it.
void prepareTraceFolder(const TSerialPort& port) {
    if (fileLocations().layout == FileLayout::Installed &&
        port.TraceName().startsWith(fileLocations().traceFolder + u'/')) {
        makePrivateFolder(fileLocations().traceFolder);
    }
}

} // namespace

void OpenLink(TSerialPort& port) {
    LoadState = lsReady;
    // The settings file is read leniently, but a rate no line can have (0 would leave the
    // device's own, whatever it is) must not reach the unit.
    if (BaudRate < kLowestBaud || BaudRate > kHighestBaud) {
        throw SerialError(SerialError::Kind::InOut,
                          QStringLiteral("The baud rate %1 is not valid, so the port was not "
                                         "opened; choose a rate from %2 to %3 bit/s, such as "
                                         "38400 or 115200.")
                              .arg(BaudRate)
                              .arg(kLowestBaud)
                              .arg(kHighestBaud));
    }
    port.setComNumber(quint16(quint32(PortNumber) & 0xFFFF));
    port.setBaud(BaudRate);
    port.setSWFlowOptions(swfBoth);
    port.setBufferFull(kBufferFull);
    port.setBufferResume(kBufferResume);
    port.setTraceName(traceFilePath());
    port.setTraceSize(kTraceEntries);
    port.setTracing(tlOn);
    port.setPortResolver([](quint16 number) { return deviceForPort(number); });
    prepareTraceFolder(port); // an opening that fails may write its trace
    port.setOpen(true);
    TimerTrigger = port.CreateTimerTrigger();
    RebootTrigger = port.CreateDataTrigger(QByteArrayLiteral("reboot.\r\n"), true);
    TransferTrigger = port.CreateDataTrigger(QByteArray(kGoAheadText), true);
    ErrorTrigger = port.CreateDataTrigger(QByteArrayLiteral("error "), true);
    AbortSend = false;
}

void CloseLink(TSerialPort& port, bool keepLinkRunning) {
    if (keepLinkRunning) {
        processEventsFor(kCloseGraceMs);
    }
    std::exception_ptr traceFailure;
    try {
        prepareTraceFolder(port);
        port.setTracing(tlDump);
    } catch (...) {
        traceFailure = std::current_exception();
    }
    for (quint32 handle : {TimerTrigger, RebootTrigger, TransferTrigger, ErrorTrigger}) {
        try {
            port.DeleteTrigger(quint16(handle));
        } catch (const SerialError&) {
            // Already gone (never created after a failed opening); nothing to remove.
        }
    }
    port.setOpen(false);
    if (traceFailure) {
        std::rethrow_exception(traceFailure);
    }
}

} // namespace tqx
