#include "cli_command.h"

#include "cli_options.h"
#include "cli_settings.h"
#include "console_front_end.h"
#include "firmware/file_error.h"
#include "firmware/firmware_scan.h"
#include "firmware/release_floor.h"
#include "firmware/trusted_keys.h"
#include "firmware_report.h"
#include "load/link.h"
#include "load/load_run.h"
#include "port_advice.h"
#include "port_choice.h"
#include "process/command_line.h"
#include "process/interrupt_watch.h"
#include "process/shared_options.h"
#include "process/wall_clock.h"
#include "record/load_log.h"
#include "record/unit_serial.h"
#include "release_cache.h"
#include "serial_port.h"
#include "session/load_session.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"
#include "settings/port_map.h"
#include "standard_output.h"
#include "text/safe_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cstdio>
#include <unistd.h>

using namespace tqx;
using namespace tqx::cli;

namespace {

// A load whose output nobody reads any more (its station is gone) has nobody to end an endless
// wait either: without --wait-limit, a wait without progress then ends after this long.
constexpr qint64 kUnwatchedWaitLimitMs = 60000;

int usageError(const QString& problem) {
    return refuseUsage(QStringLiteral("tqxload-cli"), problem);
}

ProgressStyle progressStyleFor(const CliOptions& options) {
    if (options.json || options.quiet) {
        return ProgressStyle::None;
    }
    return ::isatty(STDERR_FILENO) == 1 ? ProgressStyle::Bar : ProgressStyle::Lines;
}

// The device to open: --device, else the COM number through the [Ports] map, else (port 0)
// a person's choice. Empty when there is no way to tell.
QString chooseDevice(const CliOptions& options, const SettingsStore& store,
                     const TSerialPort& port) {
    if (!options.device.isEmpty()) {
        return options.device;
    }
    quint16 number = quint16(quint32(PortNumber) & 0xFFFF);
    if (number == 0) {
        const std::optional<quint16> chosen = askForPort(port.availablePorts());
        if (!chosen) {
            return {};
        }
        number = *chosen;
    }
    return tqx::deviceForPort(store, number);
}

// --check FILE: the summary, the signature and the problems on stdout; 0 when the file is
// sound and trusted keys (if any) accept its signature, 3 when not. One read of the file.
int checkOnly(const QByteArray& path, bool json, const TrustedKeysLoad& keys) {
    const QString name = QFile::decodeName(path);
    if (!keys.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(keys.error));
        return exitCodeFor(LoadOutcome::FileProblem);
    }
    FirmwareScan scan;
    try {
        scan = scanFirmware(path, keys.keys);
    } catch (const FileError& e) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(e.message()));
        return exitCodeFor(LoadOutcome::FileProblem);
    }
    if (!scan.read) {
        // Refused on its signature alone, unread.
        if (json) {
            std::printf("%s\n", QJsonDocument(unreadFileEvent(name, scan.signature))
                                    .toJson(QJsonDocument::Compact)
                                    .constData());
        }
        std::fprintf(stderr, "%s\n", qPrintable(scan.signature.message));
        return exitCodeFor(LoadOutcome::FileProblem);
    }
    if (!keys.notice.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(keys.notice));
    }
    const FirmwareCheck& check = scan.check;
    if (check.summary.lines == 0) {
        // As a load would refuse it.
        std::fprintf(stderr, "The firmware file %s holds no lines\n", qPrintable(name));
        return exitCodeFor(LoadOutcome::FileProblem);
    }
    const SignatureCheck& signature = scan.signature;
    QString out;
    if (json) {
        out = QString::fromUtf8(
            QJsonDocument(fileEvent(name, check, signature)).toJson(QJsonDocument::Compact));
    } else {
        QStringList lines{summaryLine(name, check)};
        if (const auto line = signatureLine(name, signature)) {
            lines << *line;
        }
        out = (lines + problemLines(check)).join(u'\n');
    }
    std::printf("%s\n", out.toLocal8Bit().constData());
    return check.ok() && !signature.refused() ? 0 : exitCodeFor(LoadOutcome::FileProblem);
}

struct Refusal {
    QString reason; // in short, for the closing line
    QString told;   // what the person was told, for the record
};

// The firmware opened, checked, verified and copied before any port is opened. Returns why
// the run must end here, or nothing when the load may go on.
std::optional<Refusal> prepareFirmware(ConsoleFrontEnd& console, bool force, LoadSession& session) {
    const FirmwareVerdict verdict = session.prepare();
    if (session.fileRead()) {
        console.firmwareChecked(QFile::decodeName(FirmwareFileName), session.check(),
                                session.signature());
    } else if (session.refusedUnread()) {
        console.firmwareNotRead(QFile::decodeName(FirmwareFileName), session.signature());
    }
    switch (verdict) {
    case FirmwareVerdict::Ready:
    case FirmwareVerdict::NotThere:
        return std::nullopt;
    case FirmwareVerdict::Refused:
        // No --force here: trust is not the person's to waive, and a file not read is none.
        console.message(session.refusal() + QStringLiteral(" Nothing was sent."));
        return Refusal{session.refusalReason(), session.refusal()};
    case FirmwareVerdict::Problems:
        break;
    }
    if (force) {
        console.message(QStringLiteral("Loading it anyway, as --force asks."));
        return std::nullopt;
    }
    console.message(QStringLiteral("Nothing was sent. Mend the file, or give --force to load it "
                                   "as it is."));
    const QString reason = QStringLiteral("the firmware file has problems, nothing was sent");
    return Refusal{reason, reason};
}

// Every load ends with one record in the load log; a log that cannot be written is told (and
// named in the result event) and changes nothing else.
void recordLoad(const CliOptions& options, ConsoleFrontEnd& console, LoadSession& session,
                const LoadResult& result, const QString& traceFile = {}) {
    session.record().slot = options.slot;
    const LoadRecord& record = session.finishRecord(result, traceFile);
    const QString logPath = options.logPath.isEmpty()
                                ? defaultLoadLogPath(traceFilePath())
                                : QFileInfo(options.logPath).absoluteFilePath();
    LoadLog log(logPath);
    const QString problem = log.append(record);
    if (!problem.isEmpty()) {
        console.message(problem);
    }
    console.recordAppended(record.id, logPath, log.lastFailure());
    console.setUnit(record.unitSerial, record.unitSerialSource);
}

} // namespace

int tqx::cli::runCommandLine(const QStringList& arguments) {
    // 1. What was asked.
    const ParsedCommandLine parsed = parseCommandLine(arguments);
    if (!parsed.error.isEmpty()) {
        return usageError(parsed.error);
    }
    const CliOptions& options = parsed.options;
    if (options.help) {
        return printHelp(helpText());
    }
    if (options.version) {
        std::fputs(versionReport(options).toLocal8Bit().constData(), stdout);
        return 0;
    }

    if (options.checkFile) {
        return checkOnly(*options.checkFile, options.json, loadTrustedKeys(options.trustedKeys));
    }

    // From here on Ctrl-C, SIGTERM and a hang-up end the run cleanly: before the load with an
    // interrupted record (nothing sent), during it as the load's own ending.
    const InterruptWatch interrupts([] { InterruptLoad(); });

    // 2. Settings: defaults < settings file < options. A named file must be there.
    const QString settingsPath = chosenSettingsPath(options);
    if (!options.settingsPath.isEmpty() && !QFileInfo::exists(settingsPath)) {
        return usageError(QStringLiteral("The settings file %1 does not exist; name an existing "
                                         "file with --settings, or leave the option out.")
                              .arg(settingsPath));
    }
    const SettingsStore store = chosenSettingsStore(options);
    if (const QString problem = unreadableSettingsMessage(store); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
    }
    applySettings(options, store);

    // 3. Ports are numbered through the same file.
    TSerialPort port;
    port.setPortResolver([&store](quint16 n) { return tqx::deviceForPort(store, n); });
    if (options.listPorts) {
        printPortList(port, options.json);
        return 0;
    }

    // 4. The console side of the load.
    ConsoleFrontEnd console(options.json, progressStyleFor(options));
    port.setExceptionHandler([&console](const QString& text) { console.message(text); });
    QObject::connect(&port, &TSerialPort::bytesReceived, &port,
                     [&console](const QByteArray& batch) { console.deviceOutput(batch); });
    QObject::connect(&port, &TSerialPort::OnTriggerData, &port,
                     [&port](quint16 handle) { HandleTrigger(port, handle); });
    QObject::connect(&port, &TSerialPort::OnTriggerTimer, &port,
                     [&port](quint16 handle) { HandleTrigger(port, handle); });

    // Output that loses its reader stops; the load does not.
    LoadOptions loadOptions;
    loadOptions.carriageReturnStart = options.carriageReturnStart;
    loadOptions.waitLimitMs = qint64(options.waitLimitSeconds) * 1000;
    const StandardOutputWatch outputWatch;
    StandardOutput::onLost([&loadOptions] {
        if (loadOptions.waitLimitMs == 0) {
            loadOptions.waitLimitMs = kUnwatchedWaitLimitMs; // for a load not yet begun
            LimitLoadWait(kUnwatchedWaitLimitMs);
        }
    });

    // 4a. A followed product: its current release, kept in the state folder, is the firmware;
    //     the session then holds it to the product, its expiry and the floor.
    std::optional<ReleasePolicy> followed;
    if (!options.release.isEmpty()) {
        const FollowedRelease release =
            followRelease(options.release, options.conninfo, releaseCacheFolder());
        for (const QString& note : release.notes) {
            console.message(safeText(note));
        }
        if (!release.problem.isEmpty()) {
            // No release to take is a refusal like any other: a load in the log, nothing sent.
            LoadResult none;
            none.outcome = LoadOutcome::FileProblem;
            none.message = safeText(release.problem) + QStringLiteral(" Nothing was sent.");
            console.message(none.message);
            LoadSession unloaded({}, loadTrustedKeys(options.trustedKeys), firmwareCopyFolder());
            if (!options.recordId.isEmpty()) {
                unloaded.record().id = options.recordId;
            }
            unloaded.record().device = options.device;
            recordLoad(options, console, unloaded, none);
            console.finish(
                LoadOutcome::FileProblem,
                QStringLiteral("no release of %1 to load, nothing was sent").arg(options.release));
            return exitCodeFor(LoadOutcome::FileProblem);
        }
        FirmwareFileName = QFile::encodeName(release.path);
        followed = ReleasePolicy{options.release, releaseFloorPath(), todayUtc()};
    }

    // 4b. The firmware, opened once, checked, its signature judged and a private copy made,
    // all before any port is opened; a refusal is a load in the log too.
    LoadSession session(FirmwareFileName, loadTrustedKeys(options.trustedKeys),
                        firmwareCopyFolder());
    if (followed) {
        session.followRelease(*followed);
    }
    if (!options.recordId.isEmpty()) {
        session.record().id = options.recordId;
    }
    // Named from the start, so that a load that ends before its port is chosen (a refusal, a
    // stop) still tells which unit it was for.
    session.record().device = options.device;
    if (!options.unitSerial.isEmpty()) {
        session.record().unitSerial = options.unitSerial;
        session.record().unitSerialSource = options.unitSerialSource.isEmpty()
                                                ? QString::fromLatin1(kSerialSourceGiven)
                                                : options.unitSerialSource;
    } else if (!options.serialFromBanner.isEmpty()) {
        session.setSerialFromBanner(bannerSerialPattern(options.serialFromBanner).expression);
    }
    // A signal before the load began: the run ends here, recorded, with nothing sent.
    const auto stoppedBeforeLoad = [&]() -> std::optional<int> {
        QCoreApplication::processEvents();
        if (!InterruptWatch::requested()) {
            return std::nullopt;
        }
        LoadResult none;
        none.outcome = LoadOutcome::Interrupted;
        none.message = QStringLiteral("Stopped before the load began; nothing was sent.");
        console.message(none.message);
        recordLoad(options, console, session, none);
        console.finish(LoadOutcome::Interrupted);
        return exitCodeFor(LoadOutcome::Interrupted);
    };
    const std::optional<Refusal> refused = prepareFirmware(console, options.force, session);
    if (const std::optional<int> stopped = stoppedBeforeLoad()) {
        return *stopped;
    }
    if (refused) {
        LoadResult none = session.refusedResult();
        none.message = refused->told;
        recordLoad(options, console, session, none);
        console.finish(LoadOutcome::FileProblem, refused->reason);
        return exitCodeFor(LoadOutcome::FileProblem);
    }

    // 5. Which device.
    const QString device = chooseDevice(options, store, port);
    if (const std::optional<int> stopped = stoppedBeforeLoad()) {
        return *stopped;
    }
    if (device.isEmpty()) {
        LoadResult none;
        none.outcome = LoadOutcome::PortError;
        none.message = QStringLiteral(
            "No serial port is configured. Name one with --port N or --device PATH "
            "(tqxload-cli --list-ports shows what is there), or set Port in the settings file.");
        console.message(none.message);
        recordLoad(options, console, session, none);
        console.finish(LoadOutcome::PortError);
        return exitCodeFor(LoadOutcome::PortError);
    }
    port.setDevicePath(device);
    session.record().device = device;

    // 6. Another trace file: the link names its own before opening, so name ours just after.
    if (!options.tracePath.isEmpty()) {
        const QString trace = QFileInfo(options.tracePath).absoluteFilePath();
        QObject::connect(&port, &TSerialPort::opening, &port,
                         [&port, trace] { port.setTraceName(trace); });
    }

    // 7. The load, which Ctrl-C ends cleanly.
    console.loadStarting();
    const LoadResult result = session.load(port, console, loadOptions);
    if (!result.exceptionMessage.isEmpty()) {
        console.message(result.exceptionMessage);
    }
    if (const QString advice = adviceAfter(result, device); !advice.isEmpty()) {
        console.message(advice);
    }

    // 8. The outcome, in one closing line.
    QString stopped;
    if (interrupts.interrupted() && result.outcome == LoadOutcome::Interrupted && !options.json) {
        stopped = QStringLiteral("Load stopped: the port is closed and the trace written to %1.")
                      .arg(port.TraceName());
    }

    // 9. The record, and the outcome.
    recordLoad(options, console, session, result, port.TraceName());
    console.setDeviceText(result.deviceText);
    console.finish(result.outcome, stopped);
    return exitCodeFor(result.outcome);
}
