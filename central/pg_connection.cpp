/*
 * Runs one PostgreSQL connection through libpq. open() checks the connection string, connects in
 * small waits that a stop can interrupt, and gives the finished connection to setConnection(),
 * which also records its socket. Statements then go out by send() and are read back by result();
 * exec() joins the two, and copyOut() puts a stream of rows between them. An answer has to be read
 * to its end before the next statement can be sent. PgResult owns what libpq returns and treats a
 * missing result as a failure. The mutex-guarded Socket is the state shutDown() shares with the
 * thread using the connection.
 */
#include "pg_connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace tqx {

namespace {

QString oneLine(const char* text) {
    return QString::fromUtf8(text).simplified();
}

} // namespace

PgResult::PgResult(pg_result* result) : result_(result) {}

void PgResult::Free::operator()(pg_result* r) const {
    PQclear(r);
}

bool PgResult::ok() const {
    if (!result_) {
        return false;
    }
    const ExecStatusType status = PQresultStatus(result_.get());
    // A started COPY is neither of these, so copyOut() tests copyingOut() instead.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

bool PgResult::copyingOut() const {
    return result_ && PQresultStatus(result_.get()) == PGRES_COPY_OUT;
}

// Empty also for failures that libpq itself reports, such as a lost connection, since only the
// server sends a SQLSTATE.
QByteArray PgResult::sqlState() const {
    const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr ? QByteArray(state) : QByteArray();
}

QString PgResult::errorText() const {
    if (!result_) {
        return QStringLiteral("no answer from the database (the connection is gone)");
    }
    const char* primary = PQresultErrorField(result_.get(), PG_DIAG_MESSAGE_PRIMARY);
    return oneLine(primary != nullptr ? primary : PQresultErrorMessage(result_.get()));
}

qint64 PgResult::affectedRows() const {
    // PQcmdTuples gives text, empty for commands that count no rows, which converts to 0.
    return result_ ? QByteArray(PQcmdTuples(result_.get())).toLongLong() : 0;
}

int PgResult::rows() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

int PgResult::columns() const {
    return result_ ? PQnfields(result_.get()) : 0;
}

bool PgResult::isNull(int row, int column) const {
    return !result_ || PQgetisnull(result_.get(), row, column) != 0;
}

// SQL NULL and an empty string both come back empty; isNull() tells them apart.
QByteArray PgResult::value(int row, int column) const {
    if (isNull(row, column)) {
        return {};
    }
    return QByteArray(PQgetvalue(result_.get(), row, column),
                      PQgetlength(result_.get(), row, column));
}

void PgConnection::Finish::operator()(pg_conn* c) const {
    PQfinish(c);
}

// Takes ownership of conn; nullptr just closes. The old connection is finished under the lock,
// because its descriptor number may be reused at once and shutDown() must not hit a stranger's
// socket. The stopped flag is left as it is, so a connection once shut down stays so through later
// calls of open().
void PgConnection::setConnection(pg_conn* conn) {
    if (!socket_) {
        socket_ = std::make_unique<Socket>(); // moved from, and used again
    }
    const std::lock_guard lock(socket_->mutex);
    conn_.reset(conn);
    // A failed connection records -1, which leaves shutDown() nothing to shut.
    socket_->fd = conn_ && PQstatus(conn_.get()) == CONNECTION_OK ? PQsocket(conn_.get()) : -1;
}

void PgConnection::close() {
    setConnection(nullptr);
}

// Touches only the Socket and never conn_, which another thread may be using inside libpq. The
// descriptor is shut but not closed: libpq still owns it, and a blocked read on it wakes up. While
// open() is still connecting, fd is -1, and the stopped flag alone carries the message to
// waitForConnection().
void PgConnection::shutDown() {
    if (!socket_) {
        return;
    }
    const std::lock_guard lock(socket_->mutex);
    socket_->stopped = true;
    if (socket_->fd >= 0) {
        ::shutdown(socket_->fd, SHUT_RDWR);
    }
}

bool PgConnection::stopped() const {
    if (!socket_) {
        return false;
    }
    const std::lock_guard lock(socket_->mutex);
    return socket_->stopped;
}

// An empty answer means only that libpq has finished, well or badly; open() then looks at
// PQstatus. The caller keeps ownership of conn.
QString PgConnection::waitForConnection(pg_conn* conn) const {
    // As libpq's own blocking connect does, with its time limit, but looking now and then
    // whether shutDown() was called meanwhile.
    int limitSeconds = 0;
    // Read back from conn, so the limit is the one in force after the defaults and the connection
    // string were merged. With "5" the deadline is 5000 ms for the whole wait; zero, a negative
    // number or text that is no number means no deadline.
    if (PQconninfoOption* options = PQconninfo(conn)) {
        for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
                limitSeconds = std::max(0, std::atoi(o->val));
            }
        }
        PQconninfoFree(options);
    }
    const QDeadlineTimer deadline = limitSeconds > 0 ? QDeadlineTimer(limitSeconds * 1000)
                                                     : QDeadlineTimer(QDeadlineTimer::Forever);
    // libpq asks that the first wait, before any PQconnectPoll, be for writing.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        if (stopped()) {
            return QStringLiteral("stopped while connecting");
        }
        if (deadline.hasExpired()) {
            return QStringLiteral("timeout expired");
        }
        // The socket is asked for on each turn, since libpq may change it between polls, for
        // example when it tries another address.
        pollfd wanted{PQsocket(conn), short(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&wanted, 1, 100);
        // A timeout (0) or an interrupting signal just goes round again to check the flag and the
        // deadline. Other poll errors go to PQconnectPoll, so that libpq settles the state.
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            state = PQconnectPoll(conn);
        }
    }
    return {};
}

QString PgConnection::open(const QString& conninfo) {
    // Closing comes first, so even a rejected connection string leaves no earlier connection open.
    close();
    loginRefused_ = false;
    if (const QString problem = checkConninfo(conninfo); !problem.isEmpty()) {
        return problem;
    }
    const QByteArray info = conninfo.toUtf8();
    const QByteArray program =
        QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8();
    // Ours come first: whatever the connection string says wins over them. Keepalives and the
    // TCP time limit turn a pulled cable into an error within seconds instead of minutes.
    const char* keys[] = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "fallback_application_name",
                          "client_encoding",  "dbname",           nullptr};
    const char* values[] = {"5",     "10",
                            "5",     "3",
                            "15000", program.isEmpty() ? "tqxload" : program.constData(),
                            "UTF8",  info.constData(),
                            nullptr};
    // The final 1 makes libpq expand dbname as a whole connection string. The arrays point into
    // info and program, which must outlive this call.
    pg_conn* conn = PQconnectStartParams(keys, values, 1);
    if (conn == nullptr) {
        return QStringLiteral("out of memory");
    }
    if (const QString stopped = waitForConnection(conn); !stopped.isEmpty()) {
        // conn_ does not own the connection yet, so it is finished by hand here.
        PQfinish(conn);
        return stopped;
    }
    setConnection(conn);
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
        // The message and the password flag live in the connection and must be taken before
        // close() frees it.
        const QString problem = oneLine(PQerrorMessage(conn_.get()));
        const bool needsPassword = PQconnectionNeedsPassword(conn_.get()) != 0;
        // libpq gives no SQLSTATE for a failed connection; its words are all there is.
        loginRefused_ = needsPassword || problem.contains(QLatin1String("authentication failed")) ||
                        problem.contains(QLatin1String("pg_hba.conf")) ||
                        problem.contains(QLatin1String("role \""));
        close();
        if (needsPassword) {
            return QStringLiteral("%1 (put the password in ~/.pgpass or the file PGPASSFILE "
                                  "names, never in the connection string)")
                .arg(problem);
        }
        return problem;
    }
    // By default libpq prints server notices to stderr; this drops them.
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
    return {};
}

// Reports the state libpq last saw, without asking the server: a dead link shows only after some
// call has failed on it.
bool PgConnection::isOpen() const {
    return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

int PgConnection::socket() const {
    return isOpen() ? PQsocket(conn_.get()) : -1;
}

// Reads what has arrived without waiting for more, and appends to payloads without clearing it. On
// false, payloads is unchanged.
bool PgConnection::takeNotifications(QList<QByteArray>& payloads) {
    if (!isOpen() || PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
        return false;
    }
    while (PGnotify* note = PQnotifies(conn_.get())) {
        payloads << QByteArray(note->extra);
        PQfreemem(note);
    }
    return true;
}

PgResult PgConnection::exec(const char* sql, const QList<std::optional<QByteArray>>& params) {
    if (!send(sql, params)) {
        // The library's own message (for example: the connection is gone).
        return conn_ ? PgResult(PQmakeEmptyPGresult(conn_.get(), PGRES_FATAL_ERROR)) : PgResult();
    }
    return result();
}

// True means only that the statement was handed to libpq; its failure on the server appears in
// result().
bool PgConnection::send(const char* sql, const QList<std::optional<QByteArray>>& params) {
    if (!conn_) {
        return false;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    values.reserve(size_t(params.size()));
    lengths.reserve(size_t(params.size()));
    for (const auto& p : params) {
        // These pointers borrow from params, which therefore has to live until the call below
        // returns. A null pointer is how libpq takes SQL NULL.
        values.push_back(p ? p->constData() : nullptr);
        lengths.push_back(p ? int(p->size()) : 0);
    }
    // No types are given, so the server infers them; the zero asks for results as text, which the
    // number readers of PgResult rely on.
    return PQsendQueryParams(conn_.get(), sql, int(params.size()), nullptr, values.data(),
                             lengths.data(), nullptr, 0) == 1;
}

PgResult PgConnection::result() {
    if (!conn_) {
        return PgResult();
    }
    // A statement's answer is its last result; the loop also leaves the connection ready.
    PgResult last;
    // libpq accepts no new statement until PQgetResult has returned null. Each assignment frees
    // the result before it. With nothing pending, last stays empty and counts as a failure.
    while (pg_result* r = PQgetResult(conn_.get())) {
        last = PgResult(r);
    }
    return last;
}

// take sees each row only during its call, since the buffer is freed right after, so it must copy
// what it keeps.
PgResult PgConnection::copyOut(const QByteArray& sql,
                               const std::function<bool(QByteArrayView)>& take) {
    if (!send(sql.constData())) {
        return conn_ ? PgResult(PQmakeEmptyPGresult(conn_.get(), PGRES_FATAL_ERROR)) : PgResult();
    }
    PgResult started(PQgetResult(conn_.get()));
    if (!started.copyingOut()) {
        result(); // the rest of the answer, so the connection is ready again
        return started;
    }
    bool wanted = true;
    for (;;) {
        char* row = nullptr;
        const int n = PQgetCopyData(conn_.get(), &row, 0);
        if (n < 0) {
            break; // -1: done; -2: failed, and the result says why
        }
        if (wanted) {
            wanted = take(QByteArrayView(row, n));
            if (!wanted) {
                // Cancelling is only a request, and rows already on their way still arrive. The
                // loop reads and drops them without calling take again. The final result is then
                // normally the server's cancellation error, so ok() is false after an early stop.
                PQrequestCancel(conn_.get());
            }
        }
        PQfreemem(row);
    }
    return result();
}

// The result includes the quotes: O'Brien becomes 'O''Brien'. An empty value still gives two
// quotes, so an empty return means failure.
QByteArray PgConnection::literal(const QByteArray& value) const {
    if (!conn_) {
        return {};
    }
    char* quoted = PQescapeLiteral(conn_.get(), value.constData(), size_t(value.size()));
    if (quoted == nullptr) {
        return {};
    }
    QByteArray out(quoted);
    PQfreemem(quoted);
    return out;
}

// Relies on the flag set by the latest open(), so ask before opening again.
QString PgConnection::openFailureText(const QString& problem) const {
    if (loginRefused_) {
        return QStringLiteral("the database refuses the login (%1); check the role's name, its "
                              "password in ~/.pgpass and the server's pg_hba.conf")
            .arg(problem);
    }
    return QStringLiteral("the database cannot be reached (%1)").arg(problem);
}

QString PgConnection::identifier(const QString& name) const {
    const QByteArray bytes = name.toUtf8();
    if (conn_) {
        if (char* quoted =
                PQescapeIdentifier(conn_.get(), bytes.constData(), size_t(bytes.size()))) {
            QString out = QString::fromUtf8(quoted);
            PQfreemem(quoted);
            return out;
        }
    }
    // Without a connection, or when libpq cannot quote the name, quotes are doubled here: a"b
    // becomes "a""b".
    return u'"' + QString(name).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// PQexec takes several statements in one text, which the parameter form in send() does not. It
// stops at the first failure and returns the last result, so ok() speaks for the whole script.
PgResult PgConnection::execScript(const char* sql) {
    return conn_ ? PgResult(PQexec(conn_.get(), sql)) : PgResult();
}

QString PgConnection::userName() const {
    return conn_ ? QString::fromUtf8(PQuser(conn_.get())) : QString();
}

QString PgConnection::where() const {
    if (!conn_) {
        return {};
    }
    return QStringLiteral("%1/%2").arg(QString::fromUtf8(PQhost(conn_.get())),
                                       QString::fromUtf8(PQdb(conn_.get())));
}

QString checkConninfo(const QString& conninfo) {
    if (conninfo.trimmed().isEmpty()) {
        return QStringLiteral("no database named; give a connection string such as "
                              "postgresql://loader@dbhost/tqxload");
    }
    char* error = nullptr;
    // Parsing fills in only what the string itself names, so a password from PGPASSWORD or
    // ~/.pgpass does not count here.
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (options == nullptr) {
        const QString problem =
            error != nullptr ? oneLine(error) : QStringLiteral("it cannot be read");
        PQfreemem(error);
        // Not echoed: a connection string may carry a password.
        return QStringLiteral("the connection string is not valid: %1").arg(problem);
    }
    bool hasPassword = false;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Options the string does not name have a null value, and an empty password counts as
        // none.
        hasPassword = hasPassword || (std::strcmp(o->keyword, "password") == 0 &&
                                      o->val != nullptr && o->val[0] != '\0');
    }
    PQconninfoFree(options);
    if (hasPassword) {
        return QStringLiteral("the connection string holds a password, where anyone who can read "
                              "the file or the process list sees it; put it in ~/.pgpass (or "
                              "the file PGPASSFILE names) instead");
    }
    return {};
}

// takeStep() uses this to explain a missing right instead of passing on the bare server message.
bool isPrivilegeError(const QByteArray& sqlState) {
    return sqlState == "42501";
}

// The first two characters are the class: 23505, a duplicate key, is a data error, while 42501 is
// not. An empty state, as after a lost connection, is not one either.
bool isDataError(const QByteArray& sqlState) {
    // Class 22: data exception; 23: integrity constraint violation; 54: a value over a limit
    // (an index entry too long).
    return sqlState.startsWith("22") || sqlState.startsWith("23") || sqlState.startsWith("54");
}

} // namespace tqx
