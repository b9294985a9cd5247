/*
 * Runs a throwaway PostgreSQL cluster by calling the server's own command line programs. They all
 * go through run(), which switches to the postgres user when the test is root and turns any
 * failure into text. A cluster is created once, by initdb in start() or by a base backup in
 * startAsStandbyOf(), and initialised_ then keeps later starts from creating it again. SQL goes
 * over a libpq-style connection string whose host is the socket folder, so execute() and
 * queryValue() need a started server.
 */
#include "pg_server.h"

#include "pg_connection.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace {

// The newest installed server: /usr/lib/postgresql/<version>/bin.
QString serverBinDir() {
    QStringList versions =
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Numeric mode compares digits by value, so 9 sorts before 16 and the backward walk tries 16
    // first. Plain text order would put 9 last.
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), numeric);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(*it);
        // A version folder without pg_ctl is passed over in favour of the next older one.
        if (QFile::exists(bin + QStringLiteral("/pg_ctl"))) {
            return bin;
        }
    }
    return {};
}

} // namespace

// Finding no server is not an error yet: binDir_ stays empty and prepareFolder() reports it at the
// first start.
PgServer::PgServer()
    : dir_(QDir::tempPath() + QStringLiteral("/tqx-pg-XXXXXX")), binDir_(serverBinDir()) {}

// The server is stopped in the body, before the members are destroyed, because destroying dir_
// removes the folder that the server works in.
PgServer::~PgServer() {
    stop();
}

QString PgServer::socketFolder() const {
    return dir_.path();
}

// Returns empty text only for a normal exit with code 0. As root, initdb becomes "runuser -u
// postgres -- <bin>/initdb ...", while other users start the program directly.
QString PgServer::run(const QString& program, const QStringList& args, int timeoutMs) const {
    QProcess process;
    // The child runs in the server's folder, which prepareFolder() gives to postgres when the test
    // is root.
    process.setWorkingDirectory(dir_.path());
    // Merging the channels puts the program's error output into the text returned on failure.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList command{binDir_ + QLatin1Char('/') + program};
    command += args;
    if (::geteuid() == 0) {
        // The server refuses to run as root.
        command =
            QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} +
            command;
        process.start(QStringLiteral("runuser"), command);
    } else {
        // start() takes the list by reference, so it sees the list without its first entry,
        // whichever argument is evaluated first.
        process.start(command.takeFirst(), command);
    }
    if (!process.waitForStarted(10000)) {
        return QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return QStringLiteral("%1 took longer than %2 s").arg(program).arg(timeoutMs / 1000);
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("%1 failed (exit %2): %3")
            .arg(program)
            .arg(process.exitCode())
            .arg(QString::fromLocal8Bit(process.readAll()).trimmed());
    }
    return {};
}

QString PgServer::start() {
    if (running_) {
        return {};
    }
    if (const QString problem = prepareFolder(); !problem.isEmpty()) {
        return problem;
    }
    const QString data = dir_.filePath(QStringLiteral("data"));
    if (!initialised_) {
        // --auth=trust lets the tests connect without a password, and --no-sync skips flushing to
        // disk, which a temporary cluster does not need.
        if (const QString problem =
                run(QStringLiteral("initdb"),
                    {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("postgres"),
                     QStringLiteral("--auth=trust"), QStringLiteral("--encoding=UTF8"),
                     QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")},
                    120000);
            !problem.isEmpty()) {
            return problem;
        }
        // Set only after success, so a failed initdb is tried again at the next start. stop()
        // leaves it set, which is how the data outlive a restart.
        initialised_ = true;
    }
    const QString options =
        QStringLiteral("-c listen_addresses='' -c unix_socket_directories='%1'").arg(dir_.path());
    // pg_ctl waits up to 60 s itself (-w -t 60), less than the 90 s given to run(), so a slow
    // start normally ends with pg_ctl's own message. With -l the server's output goes to a file,
    // hence the last 2000 bytes added on failure.
    if (const QString problem =
            run(QStringLiteral("pg_ctl"),
                {QStringLiteral("-D"), data, QStringLiteral("-l"),
                 dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-w"),
                 QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("-o"), options,
                 QStringLiteral("start")},
                90000);
        !problem.isEmpty()) {
        QFile log(dir_.filePath(QStringLiteral("server.log")));
        log.open(QIODevice::ReadOnly);
        return problem + QStringLiteral("\nserver log:\n") +
               QString::fromLocal8Bit(log.readAll().right(2000));
    }
    running_ = true;
    return {};
}

QString PgServer::prepareFolder() {
    if (binDir_.isEmpty()) {
        return QStringLiteral("no PostgreSQL server under /usr/lib/postgresql (scripts/setup "
                              "installs Debian's postgresql)");
    }
    if (!dir_.isValid()) {
        return QStringLiteral("no temporary folder: %1").arg(dir_.errorString());
    }
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) {
            return QStringLiteral("there is no user postgres to run the server as");
        }
        // A QTemporaryDir is open to its owner only, so without this the programs run as postgres
        // could not use the folder.
        if (::chown(QFile::encodeName(dir_.path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
            return QStringLiteral("cannot give %1 to postgres").arg(dir_.path());
        }
    }
    return {};
}

bool PgServer::canMakeStandby() const {
    return !binDir_.isEmpty() && QFile::exists(binDir_ + QStringLiteral("/pg_basebackup"));
}

// The primary must be running, as pg_basebackup copies from it through its socket. Call this
// before any start() of this server: once it has data, the copy is skipped and those data are
// simply started.
QString PgServer::startAsStandbyOf(const PgServer& primary) {
    if (!initialised_) {
        if (const QString problem = prepareFolder(); !problem.isEmpty()) {
            return problem;
        }
        // -R writes primary_conninfo and standby.signal: it starts as a streaming standby.
        if (const QString problem =
                run(QStringLiteral("pg_basebackup"),
                    {QStringLiteral("-h"), primary.socketFolder(), QStringLiteral("-U"),
                     QStringLiteral("postgres"), QStringLiteral("-D"),
                     dir_.filePath(QStringLiteral("data")), QStringLiteral("-R"),
                     QStringLiteral("-X"), QStringLiteral("stream"), QStringLiteral("--no-sync"),
                     QStringLiteral("--checkpoint=fast")},
                    120000);
            !problem.isEmpty()) {
            return problem;
        }
        initialised_ = true;
    }
    return start();
}

QString PgServer::promote() {
    return run(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-w"),
                QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("promote")},
               90000);
}

QString PgServer::stop() {
    if (!running_) {
        return {};
    }
    // Cleared before pg_ctl runs, so after a failed stop the destructor does not try again.
    running_ = false;
    // Fast mode disconnects open sessions instead of waiting for clients to leave.
    return run(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
               60000);
}

QString PgServer::dump(const QString& db, const QString& name) {
    return run(QStringLiteral("pg_dump"),
               {QStringLiteral("-h"), dir_.path(), QStringLiteral("-U"), QStringLiteral("postgres"),
                QStringLiteral("-Fc"), QStringLiteral("-f"), dir_.filePath(name), db},
               120000);
}

// The name is looked up in this server's folder, where dump() puts its files. The database db must
// already exist, because -d connects to it.
QString PgServer::restore(const QString& db, const QString& name) {
    return run(QStringLiteral("pg_restore"),
               {QStringLiteral("-h"), dir_.path(), QStringLiteral("-U"), QStringLiteral("postgres"),
                QStringLiteral("-d"), db, dir_.filePath(name)},
               120000);
}

// With a folder as host, the port is only part of the socket's file name, so servers in different
// folders can all use 5432.
QString PgServer::conninfo(const QString& db, const QString& user) const {
    return QStringLiteral("host=%1 port=5432 dbname=%2 user=%3").arg(dir_.path(), db, user);
}

QString PgServer::execute(const QString& sql, const QString& db) const {
    tqx::PgConnection connection;
    if (const QString problem = connection.open(conninfo(db)); !problem.isEmpty()) {
        return problem;
    }
    const QByteArray text = sql.toUtf8();
    const tqx::PgResult r = connection.execScript(text.constData());
    return r.ok() ? QString() : r.errorText();
}

// Empty text can mean a failed connection, a failed query, no row or an empty value; use execute()
// where the reason matters.
QString PgServer::queryValue(const QString& sql, const QString& db) const {
    tqx::PgConnection connection;
    if (!connection.open(conninfo(db)).isEmpty()) {
        return {};
    }
    const QByteArray text = sql.toUtf8();
    const tqx::PgResult r = connection.execScript(text.constData());
    return r.ok() && r.rows() > 0 ? r.text(0, 0) : QString();
}
