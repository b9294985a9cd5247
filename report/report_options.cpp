/*
 * Turns the command line into ReportOptions, or into one message saying what is wrong with it.
 * parseReportLine() checks the options in a fixed order and returns at the first problem, so later
 * checks can build on earlier results: the previous span needs both ends of the span, and --every
 * needs the page and JSON settings. Dates go through parseWhen(), which places them in the query's
 * zone and returns them in UTC. The help text stands beside the checks it describes.
 */
#include "report_options.h"

#include "pg_connection.h"
#include "process/command_line.h"
#include "process/shared_options.h"
#include "process/wall_clock.h"
#include "record/unit_serial.h"
#include "text/safe_text.h"

namespace tqx::report {

namespace {

// A day (its start, or with endOfDay the next day's start) in the report's zone, or a moment
// in ISO 8601 with its zone; nothing when it is neither, or (`skipped` set) a local moment the
// zone's clocks skip. A day starts at its first instant, which is not midnight where the clocks
// skip midnight. A moment that happens twice (clocks going back) is its later occurrence.
QDateTime parseWhen(const QString& text, const QTimeZone& zone, bool endOfDay, bool& skipped) {
    const QDate day = QDate::fromString(text, Qt::ISODate);
    // QDate reads the date at the front of a longer ISO text as well, so the length check keeps
    // 2026-03-02T14:00 from being taken for the whole day. As an end, 2026-03-02 becomes the start
    // of 2026-03-03, which fits an end that is itself left out of the span.
    if (day.isValid() && text.size() == 10) {
        return (endOfDay ? day.addDays(1) : day).startOfDay(zone).toUTC();
    }
    const QDateTime given = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A text with "Z" or an offset already names one instant, so the report's zone plays no part.
    // Text without either comes back as local time and is placed below.
    if (given.isValid() && given.timeSpec() != Qt::LocalTime) {
        return given.toUTC(); // with its offset
    }
    // A clock reading: read as UTC, so that the gaps of this machine's zone play no part, then
    // placed in the report's zone.
    const QDateTime reading = QDateTime::fromString(text + QLatin1Char('Z'), Qt::ISODateWithMs);
    // Returns with `skipped` still false, which lets the caller tell text it cannot read from a
    // moment that does not exist.
    if (!reading.isValid()) {
        return {};
    }
    const QDateTime moment(reading.date(), reading.time(), zone);
    skipped = !moment.isValid();
    return moment.toUTC();
}

} // namespace

// When `error` is set the options may be filled only in part, so a caller must look at it before
// using them.
ParsedReportLine parseReportLine(const QStringList& arguments) {
    const QCommandLineOption db = dbOption();
    const QCommandLineOption log = logOption();
    const QCommandLineOption since(QStringLiteral("since"), {}, QStringLiteral("DATE"));
    const QCommandLineOption until(QStringLiteral("until"), {}, QStringLiteral("DATE"));
    const QCommandLineOption station(QStringLiteral("station"), {}, QStringLiteral("NAME"));
    const QCommandLineOption by(QStringLiteral("by"), {}, QStringLiteral("WHAT"));
    const QCommandLineOption html(QStringLiteral("html"), {}, QStringLiteral("FILE"));
    const QCommandLineOption target(QStringLiteral("target"), {}, QStringLiteral("PERCENT"));
    const QCommandLineOption every(QStringLiteral("every"), {}, QStringLiteral("SECONDS"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption unit(QStringLiteral("unit"), {}, QStringLiteral("SERIAL"));
    CommandLine parser({db, log, since, until, station, by, html, target, every, json, unit});

    ParsedReportLine result;
    ReportOptions& o = result.options;
    if (!parser.parseToRun(arguments, o.help, o.version)) {
        result.error = parser.error();
        return result;
    }
    if (!parser.eachGivenOnce() || !parser.noArguments()) {
        result.error = parser.error();
        return result;
    }
    // True when both sources are given and also when neither is, so past this point exactly one is
    // set.
    if (parser.isSet(db) == parser.isSet(log)) {
        result.error = QStringLiteral("Name one source: --db CONNINFO (the central database) or "
                                      "--log FILE (a load log).");
        return result;
    }
    // An empty --log would read the database instead, without a word.
    const std::optional<QString> source = parser.isSet(db)
                                              ? parser.checked(db, checkConninfo)
                                              : parser.filled(log, QStringLiteral("a file"));
    if (!source) {
        result.error = parser.error();
        return result;
    }
    if (parser.isSet(db)) {
        o.conninfo = *source;
    } else {
        o.logPath = *source;
    }
    ReportQuery& q = o.query;
    // Both ends go through the same steps and differ only in endOfDay. Inside this loop `target`
    // is the query's field, not the --target option declared above.
    for (const auto& [option, target, endOfDay] :
         {std::tuple{&since, &q.since, false}, std::tuple{&until, &q.until, true}}) {
        if (parser.isSet(*option)) {
            bool skipped = false;
            *target = parseWhen(parser.value(*option), q.zone, endOfDay, skipped);
            // Must come before the validity check, which would otherwise answer a skipped moment
            // with the message for unreadable text.
            if (skipped) {
                result.error = QStringLiteral("--%1 %2 does not exist in %3: the clocks skip it "
                                              "there. Give a moment outside the change, or with "
                                              "its offset (2026-03-02T14:00+01:00).")
                                   .arg(option->names().constFirst(), parser.value(*option),
                                        QString::fromUtf8(q.zone.id()));
                return result;
            }
            if (!target->isValid()) {
                result.error = QStringLiteral("--%1 needs a day (2026-03-02) or a moment "
                                              "(2026-03-02T14:00), not \"%2\".")
                                   .arg(option->names().constFirst(), parser.value(*option));
                return result;
            }
        }
    }
    // Equal ends are refused too, as the span would hold no moment. The same day given twice
    // passes, because --until has already been moved to the next day's start.
    if (q.since.isValid() && q.until.isValid() && q.until <= q.since) {
        result.error = QStringLiteral("--until is before --since: nothing to report.");
        return result;
    }
    // Needs both ends in their final form, so it follows the checks above. The current time is
    // handed in as an argument.
    setPreviousSpan(q, wallClockUtc());
    q.station = parser.value(station);
    // The words are compared exactly, so "Station" is refused. Without --by the query keeps the
    // grouping it was created with.
    if (parser.isSet(by)) {
        const QString what = parser.value(by);
        if (what == u"station") {
            q.by = GroupBy::Station;
        } else if (what == u"slot") {
            q.by = GroupBy::Slot;
        } else if (what == u"firmware") {
            q.by = GroupBy::Firmware;
        } else if (what == u"release") {
            q.by = GroupBy::Release;
        } else {
            result.error =
                QStringLiteral("--by takes station, slot, firmware or release, not \"%1\".")
                    .arg(what);
            return result;
        }
    }
    o.htmlPath = parser.value(html);
    // An empty path stands for "no page" in the options, so an empty --html has to be refused here
    // or it would pass as not given.
    if (parser.isSet(html) && o.htmlPath.isEmpty()) {
        result.error = QStringLiteral("--html needs a file.");
        return result;
    }
    // Without --target the option stays empty, which yieldTrendChart() takes as no dashed line; a
    // target of 0 is a value like the others.
    if (parser.isSet(target)) {
        o.target = parser.number(target, 0.0, 100.0, QStringLiteral("a yield in percent"));
        if (!o.target) {
            result.error = parser.error();
            return result;
        }
    }
    o.json = parser.isSet(json);
    if (parser.isSet(every)) {
        const std::optional<qint64> seconds = parser.wholeNumber(
            every, 1, kMostEverySeconds, QStringLiteral("a whole number of seconds"));
        if (!seconds) {
            result.error = parser.error();
            return result;
        }
        // Reads the page path and the JSON flag, so both must have been set by now.
        if (o.htmlPath.isEmpty() || o.json) {
            result.error = QStringLiteral("--every rewrites a page: give it --html FILE, "
                                          "without --json.");
            return result;
        }
        // Fits an int because wholeNumber() was given kMostEverySeconds as its upper limit.
        o.everySeconds = int(*seconds);
    }
    if (parser.isSet(unit)) {
        const QString serial = parser.value(unit);
        if (const QString problem = unitSerialProblem(serial); !problem.isEmpty()) {
            // The refused text is cut to twice the length limit and escaped, so a long or
            // unprintable argument cannot flood or garble the message.
            result.error = QStringLiteral("--unit needs a unit's serial number; \"%1\" is not "
                                          "one: %2.")
                               .arg(safeText(serial.left(2 * kUnitSerialLimit)), problem);
            return result;
        }
        // This shuts out --every as well: it was accepted above only together with --html.
        if (parser.isSet(html) || parser.isSet(by)) {
            result.error = QStringLiteral("--unit prints one unit's loads; it takes no --html "
                                          "or --by.");
            return result;
        }
        // Stored without surrounding blanks, so those typed around the serial number play no part
        // in the search for the unit.
        o.unitSerial = serial.trimmed();
    }
    return result;
}

// Fixed text, not built from the options: limits and defaults named in it, such as 1 to 86400 for
// --every, have to be changed by hand when the checks in parseReportLine() change.
QString reportHelpText() {
    return QStringLiteral(R"(Usage: tqxload-report (--db CONNINFO | --log FILE) [options]

Tells how firmware loads went: first per station and per firmware over the span,
the loads, how many the device confirmed, the yield (confirmed over all loads),
its change against the span of the same length before (with --since) and the
median load time of confirmed loads; then per day and station the same with the
failures by outcome and the 95th percentile time, the most frequent failure
messages, and the first-pass yield (of the units whose first load on record,
known by its serial number, falls in the span: the share confirmed at it).

Source (one of):
  --db CONNINFO   the central database the stations ship to, as libpq takes it:
                  postgresql://supervisor@dbhost/tqxload; the role needs
                  GRANT SELECT ON loads, load_facts, load_conflicts,
                  load_hours, slot_hours, load_quarters, load_days, unit_firsts, first_hours TO
                  "supervisor"; and nothing more. Passwords come from ~/.pgpass
  --log FILE      a load log (loads.jsonl); a record read twice counts once.
                  It is read as tqxload-ship reads it: a line over 1 MiB, or
                  with no line end, is skipped and named

Options:
  --since DATE    from the start of that day (2026-03-02), or from a moment
                  (2026-03-02T14:00)
  --until DATE    to the end of that day, or up to a moment
  --station NAME  only the loads of this station (its Station= name, else the
                  host name the load ran on)
  --by WHAT       station (the default), slot, firmware or release: what each
                  row of a day is for, besides the station; by release, the
                  loads of no release are one row saying so
  --html FILE     also write the report as one page: the summary, charts (yield
                  over time, failure rate per slot and per firmware, failures
                  by outcome, load times, loads per hour), the failure messages
                  and the per-day table folded away; it needs no network to be
                  viewed
  --target PERCENT  the yield aimed at, drawn as a dashed line on the page
  --every SECONDS with --html: rewrite the page at this interval (1 to 86400)
                  until stopped (SIGTERM, Ctrl-C); the page reloads itself as
                  often. While the source cannot be read the last page stays
  --json          print the figures as one JSON object instead of the tables
  --unit SERIAL   instead of the figures, that unit's history across stations:
                  each load of the unit known by this serial number (when,
                  station, slot, firmware, outcome, message), oldest first;
                  --since, --until, --station and --json apply
  --help, --version

Days and hours are this machine's local time (set TZ for another zone). A day
starts at its first moment, which is not midnight where the clocks skip
midnight; a moment the clocks skip is refused, and one that happens twice (the
hour the clocks go back) means its later occurrence: give the offset
(2026-10-25T02:30+02:00) for the earlier one. A record's text is shown with control characters escaped (\x1b, \u202e).

Exit status: 0 the report was made, 1 the source could not be read, 64 usage
error.
)");
}

} // namespace tqx::report
