// A connection to the central PostgreSQL record, over libpq, and the results of its statements.
//
// The connection string is libpq's own (postgresql://user@host/db or key=value pairs); libpq
// finds passwords itself (~/.pgpass, PGPASSFILE, PGPASSWORD, ...), so none ever passes through
// our files. Statements always carry their values as parameters, never spliced into the text.
// Calls block (but see send()); a connection is used from one thread at a time.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct pg_conn;
struct pg_result;

namespace tqx {

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* result);

    // The statement ran (command or rows returned).
    bool ok() const;
    // The five-character SQLSTATE of a failure ("42501"), or empty.
    QByteArray sqlState() const;
    // The server's or the library's message, one line, or empty.
    QString errorText() const;

    // A COPY TO STDOUT has begun: its rows follow.
    bool copyingOut() const;

    // Rows an INSERT, UPDATE or DELETE touched.
    qint64 affectedRows() const;
    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    QByteArray value(int row, int column) const;
    QString text(int row, int column) const { return QString::fromUtf8(value(row, column)); }
    qint64 integer(int row, int column) const { return value(row, column).toLongLong(); }
    double real(int row, int column) const { return value(row, column).toDouble(); }

private:
    struct Free {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Free> result_;
};

class PgConnection {
public:
    PgConnection() = default;
    PgConnection(PgConnection&&) noexcept = default;
    PgConnection& operator=(PgConnection&&) noexcept = default;

    // Connects; the problem in words, or empty. A connection string that names no time limit
    // gets one, so that an unreachable server is noticed in seconds.
    QString open(const QString& conninfo);
    // The last open() reached the server, which refused the login (password, pg_hba.conf).
    bool loginRefused() const { return loginRefused_; }
    // What a failed open() means for the person: the login refused, or no server reached.
    QString openFailureText(const QString& problem) const;
    void close();
    bool isOpen() const;

    // From any thread: shuts the connection's socket, so that a statement waiting on a server
    // that does not answer (a frozen backend, a dead link) fails at once, and so does a
    // connect under way (within a tenth of a second) and any later one. The server rolls back
    // what that statement began.
    void shutDown();

    // Runs one statement with text parameters (nullopt is SQL NULL).
    PgResult exec(const char* sql, const QList<std::optional<QByteArray>>& params = {});

    // The same in two halves, so that the caller can work while the server does: send() hands
    // the statement over (false when it could not), result() waits for its answer. One
    // statement at a time.
    bool send(const char* sql, const QList<std::optional<QByteArray>>& params = {});
    PgResult result();

    // Runs a COPY ... TO STDOUT and hands each row's bytes to take, which may stop it by
    // returning false. The statement's own result (ok or the failure).
    PgResult copyOut(const QByteArray& sql, const std::function<bool(QByteArrayView)>& take);

    // value as an SQL string literal, quoted and escaped by the library for this connection,
    // for the one statement that takes no parameters (COPY); empty if it cannot be escaped.
    QByteArray literal(const QByteArray& value) const;
    // name as an SQL identifier ("bench-3" with its quotes), for statements a person pastes.
    QString identifier(const QString& name) const;

    // Runs fixed text of several statements (the schema's own), never outside input.
    PgResult execScript(const char* sql);

    // For a connection that LISTENs: its socket to wait on (-1 when closed), and the payloads
    // of the notifications that have arrived since. False when the connection was lost.
    int socket() const;
    bool takeNotifications(QList<QByteArray>& payloads);

    // The role this connection acts as, and the server and database it reached.
    QString userName() const;
    QString where() const;

private:
    struct Finish {
        void operator()(pg_conn* c) const;
    };
    void setConnection(pg_conn* conn);
    bool stopped() const;
    QString waitForConnection(pg_conn* conn) const; // the problem, or empty once libpq is done

    // The socket shutDown() may shut, guarded, since the connection may be closed meanwhile.
    struct Socket {
        std::mutex mutex;
        int fd = -1;
        bool stopped = false;
    };
    std::unique_ptr<Socket> socket_ = std::make_unique<Socket>();
    std::unique_ptr<pg_conn, Finish> conn_;
    bool loginRefused_ = false;
};

// A connection string checked without connecting: libpq can read it (a URI or key=value
// pairs) and it holds no password. The problem in words, or empty.
QString checkConninfo(const QString& conninfo);

// SQLSTATE classes the shipper reacts to.
bool isPrivilegeError(const QByteArray& sqlState);
bool isDataError(const QByteArray& sqlState);

} // namespace tqx
