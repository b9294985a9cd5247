// SimProcess: one run of the device simulator (tqx520-sim) for a test.
//
// start() launches the simulator with the given options plus "--report <temporary file>"
// and returns the pseudo-terminal it serves (empty when it did not come up; see
// readStandardError()). The report is read after the simulator has exited. Byte strings
// in it are one code point per byte: decode with toString().toLatin1().
// The destructor stops a simulator that is still running (SIGTERM, then SIGKILL).
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class SimProcess {
public:
    SimProcess();
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator; waits up to startMs for its device path.
    QString start(const QStringList& args, int startMs = 10000);
    QString devicePath() const { return device_; }

    // The exit status, or -1 when it did not finish within ms (it keeps running) or crashed.
    int waitForFinished(int ms = 30000);
    // Asks the simulator to stop (SIGTERM: it writes its report) and waits for it.
    int terminate(int ms = 5000);
    bool isRunning() const;

    // The report written at exit; empty when there is none (yet).
    QJsonObject report() const;
    // Everything the simulator printed on stderr so far.
    QString readStandardError();
    // Stdout lines after the first (a new device path after a hang-up, for example).
    QStringList moreOutputLines();

    static QString program();

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString device_;
    QByteArray stdoutBuffer_;
    QByteArray stderrBuffer_;
};
