// tqxload-cli against servers on 127.0.0.1 that misbehave (tests/network/hostile_server.py,
// one mode a row): whatever they send, or fail to answer, the loader keeps its memory under
// 64 MiB, ends in bounded time, answers Ctrl-C and SIGTERM at once and leaves a trace that
// tells what happened. The loader is spawned and reaped here so that its own peak RSS can be
// read from wait4().
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TQX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQX_UNDER_ASAN 1
#endif
#endif

#ifdef TQX_UNDER_ASAN
// The sanitizer's shadow memory and allocator cost the loader some 45 MiB of their own; the
// loader's share is still bounded by the 64 MiB above that, with the sanitizer's quarantine of
// freed blocks kept small (below) so that it does not count as ours.
constexpr qint64 kMemoryBoundKiB = 128 * 1024;
const char* const kSanitizerOptions = ":quarantine_size_mb=8";
#else
constexpr qint64 kMemoryBoundKiB = 64 * 1024;
const char* const kSanitizerOptions = "";
#endif

struct Ended {
    bool finished = false;
    int exitCode = -1;
    qint64 peakKiB = 0;
};

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The loader with stdout thrown away (device output is not what is measured) and stderr in a
// file; nothing is read from its pipes, so nothing here slows it down.
pid_t spawnCli(const QStringList& args, const QString& errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray err = QFile::encodeName(errorFile);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    QList<QByteArray> storage{QByteArray(TQX_CLI_PATH)};
    for (const QString& a : args) {
        storage << a.toLocal8Bit();
    }
    std::vector<char*> argv;
    for (QByteArray& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) +
                           QLatin1String(kSanitizerOptions));
    QList<QByteArray> envStorage;
    for (const QString& entry : environment.toStringList()) {
        envStorage << entry.toLocal8Bit();
    }
    std::vector<char*> envp;
    for (QByteArray& e : envStorage) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, TQX_CLI_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits (processing events) until the loader ends or the time is up, when it is killed.
Ended reap(pid_t pid, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    Ended ended;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            ended.finished = true;
            break;
        }
        if (done < 0 || clock.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        QTest::qWait(10);
    }
    ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ended.peakKiB = usage.ru_maxrss;
    return ended;
}

} // namespace

class TstHostileServer : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QFile empty(dir_.filePath(QStringLiteral("empty.ini")));
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }

    // A raw port whose device never answers: the protocol's own 22 s wait, then the usual
    // time-out with the network port named. (Waits out the real time-out.)
    void silentRawPortTimesOutNamingThePort() {
        QProcess server;
        server.start(QStringLiteral("python3"),
                     {QStringLiteral(TQX_HOSTILE_SERVER), "silent", QStringLiteral("40")});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 5000);
        const int port = server.readLine().trimmed().toInt();
        const QString url = QStringLiteral("socket://127.0.0.1:%1").arg(port);
        const QString errors = dir_.filePath(QStringLiteral("silent-raw.err"));
        const pid_t pid =
            spawnCli({"--cr-start", "--settings", dir_.filePath(QStringLiteral("empty.ini")),
                      "--device", url, "--trace", dir_.filePath(QStringLiteral("silent-raw.trc")),
                      "--log", dir_.filePath(QStringLiteral("loads.jsonl")),
                      QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19")},
                     errors);
        QVERIFY(pid > 0);
        const Ended ended = reap(pid, 40000);
        server.kill();
        server.waitForFinished();
        const QByteArray err = readFile(errors);
        QVERIFY2(ended.finished && ended.exitCode == 2, err.constData());
        QVERIFY2(err.contains("Timed out - please see Help") &&
                     err.contains("Nothing came back through the network port " + url.toUtf8()),
                 err.constData());
    }

    void boundedWhateverTheServerDoes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("raw");   // socket:// rather than rfc2217://
        QTest::addColumn<int>("signal"); // sent once the server has a connection; 0: none
        QTest::addColumn<int>("signalAfterMs");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // on stderr
        QTest::addColumn<int>("withinMs");    // from the signal, or from the start without one
        QTest::addColumn<QString>("traceNote");

        const QString stopped = QStringLiteral("Load stopped: the port is closed and the trace "
                                               "written to");
        QTest::newRow("Ctrl-C while connecting")
            << "unanswered" << false << SIGINT << 1000 << 5 << stopped << 1000
            << "Opening the network port rfc2217://127.0.0.1:";
        QTest::newRow("SIGTERM while waiting for port control")
            << "silent" << false << SIGTERM << 500 << 5 << stopped << 1000
            << "Connected to 127.0.0.1:";
        QTest::newRow("option requests, answers never read")
            << "toggles" << false << 0 << 0 << 4 << "without reading the answers" << 15000
            << "Telnet options agreed: ours BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION";
        QTest::newRow("the same once the load has begun")
            << "late-toggles" << false << 0 << 0 << 4 << "without reading the answers" << 15000
            << "was disconnected: 127.0.0.1:";
        QTest::newRow("endless device output")
            << "payload" << false << SIGTERM << 2500 << 5 << stopped << 3000
            << "The server confirmed: 115200 bit/s, 8 data bits, no parity, 1 stop bit, "
               "XON/XOFF";
        QTest::newRow("endless SET-CONTROL answers") << "answers" << false << SIGINT << 2500 << 5
                                                     << stopped << 3000 << "The server confirmed:";
        QTest::newRow("endless raw device output") << "raw-payload" << true << SIGTERM << 2500 << 5
                                                   << stopped << 3000 << "connecting to 127.0.0.1:";
    }
    void boundedWhateverTheServerDoes() {
        QFETCH(QString, mode);
        QFETCH(bool, raw);
        QFETCH(int, signal);
        QFETCH(int, signalAfterMs);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(int, withinMs);
        QFETCH(QString, traceNote);

        QProcess server;
        server.start(QStringLiteral("python3"),
                     {QStringLiteral(TQX_HOSTILE_SERVER), mode, QStringLiteral("30")});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 5000);
        const int port = server.readLine().trimmed().toInt();
        QVERIFY(port > 0);

        const QString url =
            QStringLiteral("%1://127.0.0.1:%2").arg(raw ? "socket" : "rfc2217").arg(port);
        const QString trace = dir_.filePath(mode + QStringLiteral(".trc"));
        const QString errors = dir_.filePath(mode + QStringLiteral(".err"));
        QStringList args{"--settings",
                         dir_.filePath(QStringLiteral("empty.ini")),
                         "--device",
                         url,
                         "--baud",
                         "115200",
                         "--trace",
                         trace,
                         "--log",
                         dir_.filePath(QStringLiteral("loads.jsonl")),
                         QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19")};
        if (raw) {
            args.prepend(QStringLiteral("--cr-start"));
        }
        QElapsedTimer clock;
        clock.start();
        const pid_t pid = spawnCli(args, errors);
        QVERIFY(pid > 0);
        if (mode != QLatin1String("unanswered")) {
            QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 10000); // "connected"
        }
        if (signal != 0) {
            QTest::qWait(signalAfterMs);
            QCOMPARE(::kill(pid, signal), 0);
            clock.restart();
        }
        const Ended ended = reap(pid, withinMs + 15000);
        const qint64 ms = clock.elapsed();
        server.kill();
        server.waitForFinished();

        qInfo("%s: exit %d after %lld ms, peak RSS %lld KiB", qPrintable(mode), ended.exitCode, ms,
              ended.peakKiB);
        const QByteArray err = readFile(errors);
        QVERIFY2(ended.finished, err.constData());
        QVERIFY2(ended.exitCode == exitCode, err.constData());
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
        QVERIFY2(ms < withinMs, qPrintable(QStringLiteral("%1 ms").arg(ms)));
        QVERIFY2(ended.peakKiB < kMemoryBoundKiB,
                 qPrintable(QStringLiteral("peak RSS %1 KiB").arg(ended.peakKiB)));
        // Notes are folded onto lines of 78 characters.
        const QString text = QString::fromLatin1(readFile(trace)).simplified();
        QVERIFY2(text.contains(traceNote), qPrintable(text.left(2000)));
    }
};

QTEST_GUILESS_MAIN(TstHostileServer)
#include "tst_hostile_server.moc"
