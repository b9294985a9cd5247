#include "network_serial_backend.h"

#include "network_trace_notes.h"
#include "telnet_codec.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace tqx {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Encoded bytes we let wait in the socket's own buffer before the port's ring keeps the rest.
constexpr qint64 kSocketBacklog = 4096;
// Received bytes held on this side, in the socket's buffer and decoded for the port; the port
// takes more only as it hands bytes on, and meanwhile the kernel's window holds the sender.
constexpr qint64 kReceiveBuffer = 64 * 1024;
constexpr qint64 kInboxLimit = 64 * 1024;
// Bytes waiting in the socket's buffer beyond which the server is not reading our Telnet
// answers (our own payload never brings more than a few kilobytes there).
constexpr qint64 kMostUnsent = 32 * 1024;

// Counts the socket signals we are inside, so that closing from one defers the socket's deletion.
struct SignalScope {
    explicit SignalScope(int& depth) : depth_(depth) { ++depth_; }
    ~SignalScope() { --depth_; }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
    int& depth_;
};

class NetworkSerialBackend final : public SerialBackend {
public:
    ~NetworkSerialBackend() override { close(); }

    void open(const QString& device, const LineSettings& settings) override {
        close();
        QString problem;
        const std::optional<NetworkPortName> name = parseNetworkPortName(device, &problem);
        if (!name) {
            throw SerialError(SerialError::Kind::BadId, problem);
        }
        name_ = *name;
        baud_ = settings.baud;
        codec_ = telnet::TelnetCodec{};
        cancelled_ = false;
        opened_ = false;
        lossWhy_.clear();
        lastConfirmed_.clear();
        socket_ = std::make_unique<QTcpSocket>();
        socket_->setReadBufferSize(kReceiveBuffer);
        try {
            connectSocket();
            if (telnet()) {
                negotiate(settings);
            }
        } catch (...) {
            socket_->abort();
            socket_.reset();
            throw;
        }
        inbox_.clear(); // what arrived before the purge belongs to no load
        gone_ = false;
        opened_ = true;
    }

    void cancelOpen() override {
        cancelled_ = true;
        if (waiting_ != nullptr) {
            waiting_->quit();
        }
    }

    QString lossReason() const override {
        if (lossWhy_.isEmpty()) {
            return {};
        }
        return QStringLiteral("The network port %1 was disconnected: %2.")
            .arg(name_.written, lossWhy_);
    }

    void close() override {
        stopNotifications();
        if (socket_) {
            if (socket_->bytesToWrite() > 0) {
                socket_->abort(); // unsent output is discarded, as on a local port
            } else {
                socket_->disconnectFromHost();
            }
            if (inSocketSignal_ > 0) {
                socket_.release()->deleteLater(); // a receiver closed us from its signal
            } else {
                socket_.reset();
            }
        }
        inbox_.clear();
        gone_ = false;
        opened_ = false;
        lossWhy_.clear();
    }

    bool isOpen() const override { return socket_ != nullptr; }

    qint64 read(char* data, qint64 max) override {
        if (!socket_) {
            return kDeviceGone;
        }
        takeFromSocket();
        if (!inbox_.isEmpty()) {
            const qint64 n = std::min<qint64>(max, inbox_.size());
            std::memcpy(data, inbox_.constData(), size_t(n));
            inbox_.remove(0, n);
            return n;
        }
        return gone_ ? kDeviceGone : kWouldBlock;
    }

    qint64 write(const char* data, qint64 size) override {
        if (!socket_ || gone_) {
            return kDeviceGone;
        }
        if (codec_.sendingSuspended() || socket_->bytesToWrite() >= kSocketBacklog) {
            return kWouldBlock;
        }
        const qint64 n = std::min(size, kSocketBacklog);
        send(telnet() ? codec_.encodePayload(QByteArrayView(data, n)) : QByteArray(data, n));
        return n;
    }

    bool waitWritable(int timeoutMs) override {
        if (!socket_ || gone_ || codec_.sendingSuspended()) {
            return false;
        }
        if (socket_->bytesToWrite() < kSocketBacklog) {
            return true;
        }
        return socket_->waitForBytesWritten(timeoutMs) && socket_->bytesToWrite() < kSocketBacklog;
    }

    int driverOutputQueue() const override {
        if (!socket_) {
            return 0;
        }
        // What the kernel has not put on the network yet; bytes sent and not yet acknowledged
        // are on their way, which the port's line-rate estimate accounts for.
        int unsent = 0;
        const qintptr fd = socket_->socketDescriptor();
        if (fd < 0 || ::ioctl(int(fd), SIOCOUTQNSD, &unsent) != 0) {
            unsent = 0;
        }
        return int(socket_->bytesToWrite()) + unsent;
    }

    qint32 lineBaud() const override {
        const auto& answered = codec_.report().baud;
        if (answered && *answered > 0 && *answered <= quint32(INT32_MAX)) {
            return qint32(*answered);
        }
        return baud_;
    }

    void setBreak(bool on) override {
        if (!socket_ || gone_) {
            return;
        }
        if (!telnet()) {
            if (on) {
                throw SerialError(SerialError::Kind::General,
                                  QStringLiteral("%1: a raw TCP port cannot send a break; use "
                                                 "rfc2217:// or start with a carriage return.")
                                      .arg(name_.written));
            }
            return;
        }
        send(telnet::TelnetCodec::comPortCommand(
            telnet::kSetControl, on ? telnet::kControlBreakOn : telnet::kControlBreakOff));
    }

    void discardDriverOutput() override {
        if (socket_ && !gone_ && telnet()) {
            send(telnet::TelnetCodec::comPortCommand(telnet::kPurgeData, telnet::kPurgeTransmit));
        }
    }

    void setHandlers(std::function<void()> readable, std::function<void()> writable) override {
        stopNotifications();
        if (!socket_) {
            return;
        }
        readable_ = std::move(readable);
        writable_ = std::move(writable);
        context_ = std::make_unique<QObject>();
        QObject::connect(socket_.get(), &QTcpSocket::readyRead, context_.get(), [this] {
            const SignalScope scope(inSocketSignal_);
            notifyReadable();
        });
        QObject::connect(socket_.get(), &QTcpSocket::disconnected, context_.get(), [this] {
            const SignalScope scope(inSocketSignal_);
            lose(QStringLiteral("%1 closed the connection").arg(name_.hostAndPort()));
            notifyReadable();
        });
        QObject::connect(
            socket_.get(), &QTcpSocket::errorOccurred, context_.get(),
            [this](QAbstractSocket::SocketError error) {
                const SignalScope scope(inSocketSignal_);
                if (socket_->state() != QAbstractSocket::ConnectedState) {
                    lose(error == QAbstractSocket::RemoteHostClosedError
                             ? QStringLiteral("%1 closed the connection").arg(name_.hostAndPort())
                             : socket_->errorString());
                    notifyReadable();
                }
            });
        QObject::connect(socket_.get(), &QTcpSocket::bytesWritten, context_.get(),
                         [this](qint64) { notifyWritable(); });
        if (socket_->bytesAvailable() > 0 || !inbox_.isEmpty()) {
            postReadable();
        }
    }

    void setWriteNotification(bool enabled) override {
        wantWrite_ = enabled;
        if (enabled && socket_ && !codec_.sendingSuspended() &&
            socket_->bytesToWrite() < kSocketBacklog) {
            postWritable(); // room is there already: no signal would come for it
        }
    }

    void stopNotifications() override {
        context_.reset();
        readable_ = nullptr;
        writable_ = nullptr;
        wantWrite_ = false;
    }

private:
    bool telnet() const { return name_.kind == NetworkPortName::Kind::Rfc2217; }

    [[noreturn]] void fail(const QString& why) const {
        const QString message =
            QStringLiteral("Cannot open the network port %1: %2").arg(name_.written, why);
        note(message);
        throw SerialError(SerialError::Kind::BadId, message);
    }

    // The connection is over; the first reason given is the one told.
    void lose(const QString& why) {
        if (lossWhy_.isEmpty()) {
            lossWhy_ = why;
            if (opened_) {
                note(lossReason());
            }
        }
        gone_ = true;
    }

    // Runs an event loop until done() holds, the socket fails, the deadline passes or the
    // opening is cancelled (which throws).
    bool waitFor(const std::function<bool()>& done, QElapsedTimer& clock) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        const auto check = [&] {
            if (done() || gone_ || socket_->state() == QAbstractSocket::UnconnectedState) {
                loop.quit();
            }
        };
        QObject::connect(socket_.get(), &QTcpSocket::connected, &loop, check);
        QObject::connect(socket_.get(), &QTcpSocket::readyRead, &loop, [&] {
            takeFromSocket();
            inbox_.clear(); // payload before the purge: nobody's, and it must not block answers
            check();
        });
        QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
        QObject::connect(socket_.get(), &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        const qint64 left = kConnectTimeoutMs - clock.elapsed();
        if (!cancelled_ && !done() && left > 0) {
            deadline.start(int(left));
            waiting_ = &loop;
            loop.exec();
            waiting_ = nullptr;
        }
        if (cancelled_) {
            const QString message =
                QStringLiteral("Opening the network port %1 was interrupted.").arg(name_.written);
            note(message);
            throw SerialError(SerialError::Kind::Interrupted, message);
        }
        if (!lossWhy_.isEmpty()) {
            fail(lossWhy_ + u'.');
        }
        return done();
    }

    void connectSocket() {
        clock_.start();
        note(network_notes::connecting(name_));
        socket_->connectToHost(name_.host, name_.port);
        if (waitFor([this] { return socket_->state() == QAbstractSocket::ConnectedState; },
                    clock_)) {
            socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            note(network_notes::connected(socket_->peerAddress(), socket_->peerPort(),
                                          socket_->localAddress(), socket_->localPort()));
            return;
        }
        const QString where = name_.hostAndPort();
        switch (socket_->error()) {
        case QAbstractSocket::ConnectionRefusedError:
            fail(QStringLiteral("%1 refused the connection. Check that ser2net (or the device "
                                "server) is running and serves that port.")
                     .arg(where));
        case QAbstractSocket::HostNotFoundError:
            fail(QStringLiteral("the host %1 is unknown (%2). Check the name, or write the "
                                "address.")
                     .arg(name_.host, where));
        case QAbstractSocket::UnknownSocketError:
            if (socket_->state() != QAbstractSocket::UnconnectedState) {
                break; // still trying: the time is up
            }
            [[fallthrough]];
        default:
            if (socket_->state() == QAbstractSocket::UnconnectedState) {
                fail(QStringLiteral("%1: %2.").arg(where, socket_->errorString()));
            }
            break;
        }
        fail(QStringLiteral("%1 did not answer within %2 s. Check the address, the network and "
                            "any firewall between.")
                 .arg(where)
                 .arg(kConnectTimeoutMs / 1000));
    }

    void negotiate(const LineSettings& settings) {
        send(codec_.openingRequests());
        const bool answered = waitFor(
            [this] { return codec_.comPortAnswer() != telnet::OptionAnswer::Pending; }, clock_);
        const QString where = name_.hostAndPort();
        if (!answered) {
            if (socket_->state() != QAbstractSocket::ConnectedState) {
                fail(QStringLiteral("%1 closed the connection before agreeing on port control. "
                                    "Is another program using the port?")
                         .arg(where));
            }
            fail(QStringLiteral("%1 gave no RFC 2217 answer within %2 s. If it is a raw TCP "
                                "port, write socket://%1 instead.")
                     .arg(where)
                     .arg(kConnectTimeoutMs / 1000));
        }
        if (codec_.comPortAnswer() == telnet::OptionAnswer::Refused) {
            fail(QStringLiteral("%1 does not offer RFC 2217 port control (in ser2net, the "
                                "accepter must be telnet(rfc2217)). For a raw TCP port write "
                                "socket://%1 instead.")
                     .arg(where));
        }
        using telnet::TelnetCodec;
        QByteArray setup;
        if (settings.baud > 0) {
            const auto b = quint32(settings.baud);
            const char rate[4] = {char(b >> 24), char(b >> 16), char(b >> 8), char(b)};
            setup += TelnetCodec::comPortCommand(telnet::kSetBaudRate, QByteArrayView(rate, 4));
        }
        setup += TelnetCodec::comPortCommand(telnet::kSetDataSize, 8);
        setup += TelnetCodec::comPortCommand(telnet::kSetParity, telnet::kParityNone);
        setup += TelnetCodec::comPortCommand(telnet::kSetStopSize, telnet::kStopBitsOne);
        setup += TelnetCodec::comPortCommand(telnet::kSetControl, settings.xonXoffOutput
                                                                      ? telnet::kControlFlowXonXoff
                                                                      : telnet::kControlFlowNone);
        // A server may never acknowledge these (no modem lines on a pseudo-terminal).
        setup += TelnetCodec::comPortCommand(telnet::kSetControl, telnet::kControlDtrOn);
        setup += TelnetCodec::comPortCommand(telnet::kSetControl, telnet::kControlRtsOn);
        setup += TelnetCodec::comPortCommand(telnet::kPurgeData, telnet::kPurgeBoth);
        send(setup);
        note(network_notes::settingsRequested(settings));
    }

    void send(const QByteArray& bytes) {
        socket_->write(bytes);
        socket_->flush(); // out now, not when the loop next runs: a break is timed by the caller
    }

    // Takes from the socket only what the inbox has room for: what stays behind holds the
    // sender back through the socket's capped buffer and the kernel's window.
    void takeFromSocket() {
        while (socket_ && inbox_.size() < kInboxLimit && socket_->bytesAvailable() > 0) {
            const QByteArray raw = socket_->read(kInboxLimit - inbox_.size());
            if (raw.isEmpty()) {
                return;
            }
            if (!telnet()) {
                inbox_ += raw;
                continue;
            }
            const bool wasSuspended = codec_.sendingSuspended();
            const bool wasPending = codec_.comPortAnswer() == telnet::OptionAnswer::Pending;
            QByteArray replies;
            inbox_ += codec_.feed(raw, replies);
            if (wasPending && codec_.comPortAnswer() != telnet::OptionAnswer::Pending) {
                note(network_notes::optionsAgreed(codec_));
            }
            if (!replies.isEmpty() && socket_->state() == QAbstractSocket::ConnectedState) {
                answer(replies);
            }
            noteServerChanges(wasSuspended);
            if (wasSuspended && !codec_.sendingSuspended()) {
                notifyWritable();
            }
        }
    }

    // Telnet obliges us to answer; a server that asks without reading the answers would
    // have them pile up here, so past a bound the connection ends instead.
    void answer(const QByteArray& replies) {
        if (socket_->bytesToWrite() + replies.size() > kMostUnsent) {
            const QSignalBlocker quiet(socket_.get()); // we are inside read(): no re-entry
            socket_->abort();
            inbox_.clear();
            lose(QStringLiteral("%1 keeps sending Telnet requests without reading the answers "
                                "(%2 KiB unread). Check that it is ser2net or a device server "
                                "speaking RFC 2217")
                     .arg(name_.hostAndPort())
                     .arg(kMostUnsent / 1024));
            return;
        }
        send(replies);
    }

    void noteServerChanges(bool wasSuspended) {
        const QString confirmed = network_notes::settingsConfirmed(codec_.report());
        if (confirmed != lastConfirmed_) {
            lastConfirmed_ = confirmed;
            note(confirmed);
        }
        if (wasSuspended != codec_.sendingSuspended()) {
            note(codec_.sendingSuspended()
                     ? QStringLiteral("The server asks us to pause sending (FLOWCONTROL-SUSPEND).")
                     : QStringLiteral("The server lets us send again (FLOWCONTROL-RESUME)."));
        }
    }

    // The handlers are called through copies: a handler may stop the notifications (a lost
    // device), which drops the stored ones while they run.
    void notifyReadable() {
        if (const auto handler = readable_) {
            handler();
        }
        // Data that came in while the handler ran brings no new readyRead signal.
        if (socket_ && readable_ && (socket_->bytesAvailable() > 0 || !inbox_.isEmpty())) {
            postReadable();
        }
    }

    void notifyWritable() {
        if (wantWrite_ && writable_) {
            postWritable();
        }
    }

    void postReadable() {
        if (!context_) {
            return;
        }
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                if (const auto handler = readable_) {
                    handler();
                }
            },
            Qt::QueuedConnection);
    }

    void postWritable() {
        if (!context_) {
            return;
        }
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                if (const auto handler = writable_; wantWrite_ && handler) {
                    handler();
                }
            },
            Qt::QueuedConnection);
    }

    NetworkPortName name_;
    qint32 baud_ = 0;
    telnet::TelnetCodec codec_;
    std::unique_ptr<QTcpSocket> socket_;
    QByteArray inbox_;
    bool gone_ = false;
    QString lossWhy_; // why the connection ended, once it has
    bool opened_ = false;
    bool cancelled_ = false;
    QEventLoop* waiting_ = nullptr; // the open's wait, while it runs
    QString lastConfirmed_;         // the settings the trace last noted as confirmed
    bool wantWrite_ = false;
    QElapsedTimer clock_;
    std::function<void()> readable_;
    std::function<void()> writable_;
    std::unique_ptr<QObject> context_; // owns our signal connections
    int inSocketSignal_ = 0;
};

} // namespace

} // namespace tqx

// The module's one entry: a new backend, which the caller owns.
extern "C" Q_DECL_EXPORT tqx::SerialBackend* tqxCreateNetworkSerialBackend() {
    return new tqx::NetworkSerialBackend();
}
