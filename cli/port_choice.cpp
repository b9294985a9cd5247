/*
 * Lists the serial ports for a person or a program, and asks at the terminal which one to use. The
 * list joins two sources: the candidates that have a COM number, and the devices Qt reports that
 * are not among them. The question shows just the numbered candidates, because its answer is a
 * number. It goes to stderr, while the list goes to stdout.
 */
#include "port_choice.h"

#include "process/interrupt_watch.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace tqx::cli {

namespace {

// The widths pad but do not cut, so a long device path pushes its own row to the right and stays
// whole.
void printCandidates(FILE* out, const QList<PortCandidate>& candidates) {
    std::fprintf(out, "%-7s %-28s %-32s %s\n", "PORT", "DEVICE", "DESCRIPTION", "STATE");
    for (const PortCandidate& c : candidates) {
        std::fprintf(out, "%-7s %-28s %-32s %s\n", qPrintable(c.name), qPrintable(c.device),
                     c.description.isEmpty() ? "-" : qPrintable(c.description),
                     c.busy ? "busy" : "free");
    }
}

} // namespace

bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

void printPortList(const TSerialPort& port, bool json) {
    const QList<PortCandidate> candidates = port.availablePorts();
    // Canonical paths resolve symbolic links, so a candidate named through a link and the same
    // device under its real name compare equal and are listed once.
    QSet<QString> shown;
    for (const PortCandidate& c : candidates) {
        shown.insert(QFileInfo(c.device).canonicalFilePath());
    }
    // Devices no COM number maps to can still be named with --device.
    QList<QSerialPortInfo> unmapped;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (!shown.contains(QFileInfo(info.systemLocation()).canonicalFilePath())) {
            unmapped.append(info);
        }
    }

    if (json) {
        for (const PortCandidate& c : candidates) {
            const QJsonObject o{
                {"event", "port"},    {"number", c.number},           {"name", c.name},
                {"device", c.device}, {"description", c.description}, {"busy", c.busy}};
            std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        }
        // These have no COM number: "number" is null, and "name" and "busy" are left out, so a
        // reader must not count on them.
        for (const QSerialPortInfo& info : unmapped) {
            const QJsonObject o{{"event", "port"},
                                {"number", QJsonValue::Null},
                                {"device", info.systemLocation()},
                                {"description", info.description()}};
            std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        }
        std::fflush(stdout);
        return;
    }

    if (candidates.isEmpty()) {
        std::printf("No serial port found under a COM number.\n");
    } else {
        printCandidates(stdout, candidates);
    }
    if (!unmapped.isEmpty()) {
        std::printf("\nOther serial devices (name one with --device PATH, or map it to a COM "
                    "number\nwith a line \"COMn=PATH\" in the [Ports] section of the settings "
                    "file):\n");
        for (const QSerialPortInfo& info : unmapped) {
            std::printf("  %-28s %s\n", qPrintable(info.systemLocation()),
                        info.description().isEmpty() ? "-" : qPrintable(info.description()));
        }
    } else if (candidates.isEmpty()) {
        std::printf("Connect the device, or name its device with --device PATH.\n");
    }
    std::fflush(stdout);
}

// No value means that no port was chosen, whether by giving up, end of input, an interrupt or an
// answer that is not a port number.
std::optional<quint16> askForPort(const QList<PortCandidate>& candidates) {
    // Without a terminal there may be nobody to answer, so the question is not put and a script
    // does not hang on it.
    if (!stdinIsTerminal()) {
        return std::nullopt;
    }
    if (candidates.isEmpty()) {
        std::fprintf(stderr, "No serial port found under a COM number.\n");
        return std::nullopt;
    }
    std::fprintf(stderr, "No serial port is configured. Available ports:\n");
    printCandidates(stderr, candidates);
    std::fprintf(stderr, "Port number to use (empty to give up): ");
    std::fflush(stderr);
    // Ctrl-C, a hang-up or SIGTERM ends the question as giving up would.
    for (;;) {
        if (InterruptWatch::requested()) {
            std::fputc('\n', stderr);
            return std::nullopt;
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 200);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            break; // an answer, or an error for fgets to tell
        }
    }
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return std::nullopt;
    }
    // fgets keeps the line end, which trimmed() removes. "com7" and "7" both give 7.
    QString answer = QString::fromLatin1(line).trimmed();
    if (answer.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) {
        answer = answer.mid(3);
    }
    bool ok = false;
    const int number = answer.toInt(&ok, 10);
    // An empty answer fails the conversion and ends here too. The upper limit is the largest
    // quint16, so the cast below loses nothing; 65536 would become 0.
    if (!ok || number < 1 || number > 65535) {
        return std::nullopt;
    }
    return quint16(number);
}

} // namespace tqx::cli
