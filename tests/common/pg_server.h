// PgServer: a PostgreSQL server of a test's own, in a temporary folder, listening only on a
// Unix socket there, run as an unprivileged user (postgres when the test runs as root).
//
// start() makes the cluster on first use and starts the server; stop() stops it (the data
// stay, so start() brings the same server back). The destructor stops it whatever happened.
// Both return the problem in words, or empty, so that a test fails with the reason.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// SQL that takes a database back to the layout before the report's rollups (and so before
// the releases and the rollups by slot and quarter hour), for tests that upgrade an older one.
inline const QString kDropRollups = QStringLiteral(
    "DROP FUNCTION tqxload_packed_seconds(load_facts[]); DROP TABLE slot_hours, load_quarters; "
    "ALTER TABLE load_facts DROP COLUMN release; DROP FUNCTION tqxload_release_label(jsonb); "
    "DROP TABLE recalls, releases; DROP FUNCTION tqxload_release_published(), "
    "tqxload_release_recalled(); "
    "DROP TRIGGER load_facts_rollups ON load_facts; DROP FUNCTION load_rollups_add(), "
    "tqxload_recount_rollups(), tqxload_count_rollups(load_facts[]); DROP TABLE load_hours, "
    "load_days, unit_firsts, first_hours; ");

class PgServer {
public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    QString start();
    QString stop();
    bool isRunning() const { return running_; }

    // Makes this server a streaming standby of primary (pg_basebackup -R, on first use) and
    // starts it; promote() makes it a primary (waiting until it is). The problem, or empty.
    QString startAsStandbyOf(const PgServer& primary);
    QString promote();
    // Whether pg_basebackup, which startAsStandbyOf needs, is installed.
    bool canMakeStandby() const;

    // A key=value connection string for database db as role user.
    QString conninfo(const QString& db = QStringLiteral("postgres"),
                     const QString& user = QStringLiteral("postgres")) const;
    // Runs SQL (several statements allowed) as the superuser; the problem, or empty.
    QString execute(const QString& sql, const QString& db = QStringLiteral("postgres")) const;
    // The first column of the first row of a query, as text (empty on error).
    QString queryValue(const QString& sql, const QString& db = QStringLiteral("postgres")) const;

    QString socketFolder() const;

    // pg_dump of database db (custom format) into a file in the server's folder, and
    // pg_restore of such a file into db; the problem, or empty.
    QString dump(const QString& db, const QString& name);
    QString restore(const QString& db, const QString& name);

private:
    QString run(const QString& program, const QStringList& args, int timeoutMs) const;
    QString prepareFolder();

    QTemporaryDir dir_;
    QString binDir_;
    bool initialised_ = false;
    bool running_ = false;
};
