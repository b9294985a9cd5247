/*
 * Turns the argument list into a ParsedShipLine and holds the help text. The checks run in a fixed
 * order, and the first that fails stores its message and returns, leaving later options at their
 * defaults. So the options count only while error is empty, and a caller has to look at error
 * first.
 */
#include "ship_options.h"

#include "pg_connection.h"
#include "process/command_line.h"
#include "process/shared_options.h"

namespace tqx::ship {

ParsedShipLine parseShipLine(const QStringList& arguments) {
    const QCommandLineOption log = logOption();
    const QCommandLineOption db = dbOption();
    const QCommandLineOption once(QStringLiteral("once"));
    const QCommandLineOption follow(QStringLiteral("follow"));
    const QCommandLineOption check(QStringLiteral("check"));
    const QCommandLineOption batch(QStringLiteral("batch"), {}, QStringLiteral("N"));
    CommandLine line({log, db, once, follow, check, batch});

    ParsedShipLine result;
    ShipOptions& o = result.options;
    // o refers into result, so help and version set here reach the caller on this early return as
    // well.
    if (!line.parseToRun(arguments, o.help, o.version)) {
        result.error = line.error();
        return result;
    }
    if (!line.eachGivenOnce() || !line.noArguments()) {
        result.error = line.error();
        return result;
    }
    // Each option given counts 1: --once with --check makes 2 and is refused. With --once alone or
    // none of them, check and follow both stay false, which is how sending once is told; --once
    // itself is not stored.
    if (int(line.isSet(once)) + int(line.isSet(follow)) + int(line.isSet(check)) > 1) {
        result.error = QStringLiteral("--once, --follow and --check exclude each other.");
        return result;
    }
    o.check = line.isSet(check);
    o.follow = line.isSet(follow);
    if (!readLogOption(line, log, o.logPath)) {
        result.error = line.error();
        return result;
    }
    // Asked for in all three modes, --check included, as each connects with it. An empty optional
    // means that line holds the message.
    const std::optional<QString> conninfo =
        requiredDb(line, db, QStringLiteral("loader"), checkConninfo);
    if (!conninfo) {
        result.error = line.error();
        return result;
    }
    o.conninfo = *conninfo;
    if (line.isSet(batch)) {
        // Without --batch the default from ShipOptions stands. The bounds passed here lie well
        // inside an int, so the narrowing below loses nothing.
        const std::optional<qint64> lines =
            line.wholeNumber(batch, 1, 10000, QStringLiteral("a number of records"));
        if (!lines) {
            result.error = line.error();
            return result;
        }
        o.batchLines = int(*lines);
    }
    return result;
}

// The numbers in this text are typed by hand: 500 repeats the default of batchLines, and 1 to
// 10000 the bounds parseShipLine() passes for --batch. Change them together, or the help will
// promise what the parser refuses.
QString shipHelpText() {
    return QStringLiteral(
        R"(Usage: tqxload-ship --db CONNINFO [--log FILE] [--once | --follow | --check]

Sends the load log's records to the central PostgreSQL record: each record once,
however often the network or the database goes away. The log stays where every
load writes first; the shipper keeps its place in FILE.shipped beside it and sends
only what the database has not yet got, in batches, each one transaction.

Options:
  --db CONNINFO  the database, as libpq takes it: postgresql://loader@dbhost/tqxload
                 or "host=dbhost dbname=tqxload user=loader". Keep the password out
                 of it: libpq reads ~/.pgpass (or the file PGPASSFILE names)
  --log FILE     the load log (default: loads.jsonl in the trace folder that
                 tqxload-cli --version names)
  --once         send what there is, then exit (the default); when another
                 shipper is sending the log, say so and exit 0
  --follow       keep sending as loads are added, until SIGINT or SIGTERM; while
                 the database cannot be reached, retry (waits grow to a minute)
                 and say so once
  --check        only connect: create or upgrade the tables (as a role that
                 may), and say what this role may do, with the GRANT it lacks
  --batch N      records per transaction, 1 to 10000 (default 500)
  --help, --version

The first connection as a role that may create tables (tqxload-ship --check as
the database's owner) sets up the tables; a newer tqxload upgrades them the same
way. Then each role needs exactly (names quoted as SQL identifiers):
  stations:    GRANT INSERT ON loads TO "loader"; GRANT EXECUTE ON FUNCTION
               tqxload_has_load(uuid), tqxload_keep_conflicts(jsonb) TO "loader";
  supervisor:  GRANT SELECT ON loads, load_facts, load_conflicts, load_hours,
               slot_hours, load_quarters, load_days, unit_firsts, first_hours
               TO "supervisor";
The report's table load_facts is written only by the tables' own trigger: no
station's role may write it. A record whose id the database already holds for
another record is kept in load_conflicts and told, never dropped. --check tells the role it runs as what it may do.

A line of the log that is not a record is skipped with a message naming it; the
rest is sent. A line longer than 1 MiB (1048576 bytes) is no record and is
skipped whole. The log may be rotated while it is sent (renamed, as
tqxload-cli's own rotation and logrotate do): the renamed file is sent to its
end first. A database restored from a backup, or replaced, is noticed and the
log (with its rotated files) sent again; records it has already count once.

Exit status: 0 the log is sent to its end (with --follow: stopped by a signal;
with --check: the role may send records or read the report), 1 records could
not be sent (they wait in the log; the message says why),
64 usage error.
)");
}

} // namespace tqx::ship
