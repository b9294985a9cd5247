// Ser2netProcess: a real ser2net for a test, bridging a free TCP port on 127.0.0.1 to a
// device (usually the simulator's pseudo-terminal).
//
// start() writes a YAML configuration into a temporary folder and runs ser2net in the
// foreground (-n), without UUCP locks (-u) and without mDNS, and returns once the port
// listens (false, with the reason in errorText(), when it did not). stop() ends it by its
// PID (SIGTERM, then SIGKILL); the destructor stops it too.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class Ser2netProcess {
public:
    enum class Mode { Rfc2217, Raw };

    Ser2netProcess() = default;
    ~Ser2netProcess();
    Ser2netProcess(const Ser2netProcess&) = delete;
    Ser2netProcess& operator=(const Ser2netProcess&) = delete;

    bool start(const QString& device, int baud, Mode mode);
    void stop();
    bool isRunning() const;

    quint16 port() const { return port_; }
    // "rfc2217://127.0.0.1:PORT" or "socket://127.0.0.1:PORT".
    QString url() const;
    QString errorText() const { return error_; }

    static bool available();
    // A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
    static quint16 freePort();

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    Mode mode_ = Mode::Rfc2217;
    QString error_;
};
