/*
 * Runs ser2net as a child process that offers a serial device on a local TCP port. start() picks a
 * port, writes a configuration into a temporary folder, launches the program and returns true only
 * when the kernel shows the port as listening. url() then gives the address for the mode and port
 * of the latest start. When a step fails, start() returns false and leaves the reason in error_.
 */
#include "ser2net_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <csignal>

namespace {

constexpr int kListenWaitMs = 10000;

// Whether something listens on 127.0.0.1:port, read from the kernel's table so that no test
// connection reaches ser2net (it would open the device and wake the simulator).
bool listening(quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray local =
        QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const QByteArray any = QByteArray("00000000:") + local.mid(9);
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // After simplified(), field 1 is the local address and field 3 the socket state, where 0A
        // means listening. The size check skips the empty last line.
        if (fields.size() > 3 && (fields[1] == local || fields[1] == any) && fields[3] == "0A") {
            return true;
        }
    }
    return false;
}

} // namespace

Ser2netProcess::~Ser2netProcess() {
    stop();
}

bool Ser2netProcess::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("ser2net")).isEmpty();
}

// Port 0 makes the system choose one. The probe closes on return, which releases the port for
// ser2net; 0 means that none was found.
quint16 Ser2netProcess::freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return probe.serverPort();
}

QString Ser2netProcess::url() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(mode_ == Mode::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("socket"))
        .arg(port_);
}

bool Ser2netProcess::start(const QString& device, int baud, Mode mode) {
    // A run still going is ended first, since process_ holds one program at a time.
    stop();
    mode_ = mode;
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    port_ = freePort();
    if (port_ == 0) {
        error_ = QStringLiteral("no free TCP port");
        return false;
    }
    const QString accepter =
        mode == Mode::Rfc2217 ? QStringLiteral("telnet(rfc2217),tcp") : QStringLiteral("tcp");
    const QString config = QStringLiteral("connection: &tqx\n"
                                          "  accepter: %1,127.0.0.1,%2\n"
                                          "  connector: serialdev,%3,%4n81,local,xonxoff\n"
                                          "  options:\n"
                                          "    mdns: false\n"
                                          "    kickolduser: true\n")
                               .arg(accepter)
                               .arg(port_)
                               .arg(device)
                               .arg(baud);
    const QString configPath = dir_.filePath(QStringLiteral("ser2net.yaml"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    // Closing flushes the text to the file before ser2net reads it.
    file.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // -n keeps ser2net in the foreground, so process_ stays tied to the server itself and can
    // watch and end it.
    process_.start(QStringLiteral("ser2net"),
                   {"-n", "-u", "-c", configPath, "-P", dir_.filePath(QStringLiteral("pid"))});
    if (!process_.waitForStarted(kListenWaitMs)) {
        error_ = process_.errorString();
        return false;
    }
    const QDeadlineTimer deadline(kListenWaitMs);
    while (!listening(port_)) {
        // An early exit, for example over a refused configuration, ends the wait at once instead
        // of after 10 s.
        if (deadline.hasExpired() || process_.state() != QProcess::Running) {
            process_.waitForFinished(100);
            error_ = QStringLiteral("ser2net did not listen on port %1: %2")
                         .arg(port_)
                         .arg(QString::fromLocal8Bit(process_.readAll()));
            stop();
            return false;
        }
        QThread::msleep(20); // the kernel table has no change notification
    }
    return true;
}

bool Ser2netProcess::isRunning() const {
    return process_.state() != QProcess::NotRunning;
}

void Ser2netProcess::stop() {
    if (!isRunning()) {
        return;
    }
    const qint64 pid = process_.processId();
    // A pid of 0 would send the signal to the test's whole process group.
    if (pid > 0) {
        ::kill(pid_t(pid), SIGTERM);
    }
    // SIGTERM gets 3 s to work before the process is killed.
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}
