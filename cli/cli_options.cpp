/*
 * Turns the program's arguments into a CliOptions or one error text, and builds the help and
 * version texts. parseCommandLine() declares the options, has the parser split the arguments, then
 * goes through the options one after another and returns at the first refusal. Rules that involve
 * several options are checked there too, so later code need not look for combinations that
 * contradict each other. A field whose option was not given keeps its default, which later code
 * such as applySettings() reads as "not asked for". The help text is written out by hand and is
 * not derived from the parser's checks.
 */
#include "cli_options.h"

#include "pg_connection.h"
#include "process/command_line.h"
#include "process/shared_options.h"
#include "record/unit_serial.h"
#include "release_cache.h"
#include "settings/baud_rate.h"
#include "settings/file_locations.h"
#include "text/safe_text.h"
#include "tqx_config.h"

#include <QFile>
#include <QUuid>

namespace tqx::cli {

// On a refusal the options read so far are still in the result, so a caller must look at error
// before it uses them. The order of the blocks decides which message is shown when several options
// are wrong: a bad --port is told before a bad --baud, whatever their order on the command line.
ParsedCommandLine parseCommandLine(const QStringList& arguments) {
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("N"));
    const QCommandLineOption device(QStringLiteral("device"), {}, QStringLiteral("PATH"));
    const QCommandLineOption baud(QStringLiteral("baud"), {}, QStringLiteral("N"));
    const QCommandLineOption crStart(QStringLiteral("cr-start"));
    const QCommandLineOption waitLimit(QStringLiteral("wait-limit"), {}, QStringLiteral("SECONDS"));
    const QCommandLineOption trace(QStringLiteral("trace"), {}, QStringLiteral("PATH"));
    const QCommandLineOption settings(QStringLiteral("settings"), {}, QStringLiteral("PATH"));
    const QCommandLineOption check(QStringLiteral("check"), {}, QStringLiteral("FILE"));
    const QCommandLineOption force(QStringLiteral("force"));
    // This one and the --db option below come from helper functions instead of being spelled out
    // here. Their values are also checked by helpers, readLogOption() and checkConninfo(), so a
    // change to their form belongs there.
    const QCommandLineOption log = logOption();
    const QCommandLineOption slot(QStringLiteral("slot"), {}, QStringLiteral("NAME"));
    const QCommandLineOption trustedKey(QStringLiteral("trusted-key"), {}, QStringLiteral("FILE"));
    const QCommandLineOption recordId(QStringLiteral("record-id"), {}, QStringLiteral("UUID"));
    const QCommandLineOption unitSerial(QStringLiteral("unit-serial"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption serialFromBanner(QStringLiteral("serial-from-banner"), {},
                                              QStringLiteral("REGEX"));
    const QCommandLineOption serialSource(QStringLiteral("serial-source"), {},
                                          QStringLiteral("HOW"));
    const QCommandLineOption release(QStringLiteral("release"), {}, QStringLiteral("NAME"));
    const QCommandLineOption db = dbOption();
    const QCommandLineOption listPorts(QStringLiteral("list-ports"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption quiet(QStringLiteral("quiet"));
    // An option has to be in this list as well as declared above, or the parser does not know it.
    // The order here has no bearing on the order of the checks below.
    CommandLine parser({port,      device,     baud,     crStart,      waitLimit,
                        trace,     settings,   check,    force,        log,
                        slot,      trustedKey, recordId, unitSerial,   serialFromBanner,
                        listPorts, json,       quiet,    serialSource, release,
                        db});

    ParsedCommandLine result;
    // A reference into result, so each early return below hands back what was filled in up to that
    // point.
    CliOptions& o = result.options;
    // When this step fails nothing has been copied yet: help, version and the other flags are all
    // still false in the returned options.
    if (!parser.parse(arguments)) {
        result.error = parser.error();
        return result;
    }
    // The flags are copied before a single value is checked. With "--help --port 0" the result
    // carries both the error about the port and help set to true, and the caller can decide which
    // of them counts.
    o.help = parser.helpAsked();
    o.version = parser.versionAsked();
    o.carriageReturnStart = parser.isSet(crStart);
    o.listPorts = parser.isSet(listPorts);
    o.json = parser.isSet(json);
    o.quiet = parser.isSet(quiet);
    o.force = parser.isSet(force);

    // The list names the exception to the once-only rule: --trusted-key may be repeated, and its
    // values are read as a list further down. The check stands before the values are read because
    // the code below takes one value from each of the other options, and a second --port would
    // otherwise leave open which one is meant.
    if (!parser.eachGivenOnce({trustedKey.names().constFirst()})) {
        result.error = parser.error();
        return result;
    }
    if (parser.isSet(port)) {
        // Both ends of the range are allowed, so 1 and 65535 pass while 0 and 65536 are refused.
        // Port 0 has a meaning of its own in the settings file, no port configured, and cannot be
        // asked for here.
        const std::optional<qint64> number =
            parser.wholeNumber(port, 1, 65535, QStringLiteral("a COM number"));
        if (!number) {
            result.error = parser.error();
            return result;
        }
        // The range above fits in 32 bits, so the narrowing cannot change the number.
        o.port = qint32(*number);
    }
    if (parser.isSet(baud)) {
        // The optional goes straight into the options: a refused rate leaves it empty, and the
        // message is then built from the text as typed, since there is no number to show.
        o.baud = parseBaudRate(parser.value(baud));
        if (!o.baud) {
            result.error = baudRateRefusal(QStringLiteral("--baud"), parser.value(baud));
            return result;
        }
    }
    if (parser.isSet(waitLimit)) {
        // The upper end is 24 hours (24 * 3600 = 86400). Zero is refused because waitLimitSeconds
        // uses 0 for "wait as long as it takes"; that is asked for by leaving the option out.
        const std::optional<qint64> seconds =
            parser.wholeNumber(waitLimit, 1, 86400, QStringLiteral("a number of seconds"));
        if (!seconds) {
            result.error = parser.error();
            return result;
        }
        o.waitLimitSeconds = qint32(*seconds);
    }
    // Three path options share the same check. The first pair is written with its type so that the
    // compiler can work out the element type of the list; the others then need just braces.
    // Another path option can be added as one more pair of pointers, one to the option and one to
    // its field.
    for (const auto& [option, target] :
         {std::pair{&device, &o.device}, {&trace, &o.tracePath}, {&settings, &o.settingsPath}}) {
        if (parser.isSet(*option)) {
            *target = parser.value(*option);
            // An empty text in these fields stands for "not given". Without this check, --settings
            // "" (from an unset shell variable, say) would quietly read the usual settings file
            // instead of the one the user meant to name.
            if (target->isEmpty()) {
                result.error =
                    QStringLiteral("--%1 needs a path.").arg(option->names().constFirst());
                return result;
            }
        }
    }
    // Fills logPath itself and leaves its complaint in the parser, unlike the neighbouring checks
    // that word their own message here.
    if (!readLogOption(parser, log, o.logPath)) {
        result.error = parser.error();
        return result;
    }
    if (parser.isSet(slot)) {
        o.slot = parser.value(slot);
        // Trimming is for the test alone: a name of nothing but blanks is refused, while " A1 " is
        // kept with its blanks as given.
        if (o.slot.trimmed().isEmpty()) {
            result.error = QStringLiteral("--slot needs a name.");
            return result;
        }
    }
    // All the values are taken, in a list that is empty when the option was not given. The paths
    // are not opened here, so a file that is missing or holds no key does not show up as a usage
    // error.
    o.trustedKeys = parser.values(trustedKey);
    // A null QString compares equal to an empty one, so this finds an empty path at whatever place
    // in the list it stands.
    if (o.trustedKeys.contains(QString())) {
        result.error = QStringLiteral("--trusted-key needs the path of a public key file.");
        return result;
    }
    if (parser.isSet(recordId)) {
        // Kept in the canonical form, so that the record can be found by it as given.
        const QUuid id = QUuid::fromString(parser.value(recordId));
        // Text that is no UUID comes back from fromString() as the null UUID. The all-zero UUID is
        // that same value, so it is refused as well, even though it is well formed.
        if (id.isNull()) {
            result.error = QStringLiteral("--record-id needs a UUID such as "
                                          "3f0c5b6e-8d1a-4c2e-9b7f-1a2b3c4d5e6f, not \"%1\".")
                               .arg(parser.value(recordId));
            return result;
        }
        // Braces and capitals are evened out: "{3F0C5B6E-8D1A-4C2E-9B7F-1A2B3C4D5E6F}" is stored
        // as "3f0c5b6e-8d1a-4c2e-9b7f-1a2b3c4d5e6f". Whoever looks the record up by comparing text
        // has to use this form.
        o.recordId = id.toString(QUuid::WithoutBraces);
    }
    if (parser.isSet(unitSerial)) {
        const QString given = parser.value(unitSerial);
        // The helper answers with the reason for a refusal, and an empty text means the serial is
        // accepted. The same convention holds for bannerSerialPattern() and
        // followedProductProblem() below.
        if (const QString problem = unitSerialProblem(given); !problem.isEmpty()) {
            // What was typed is cut to twice the limit, so an overlong serial still shows as too
            // long without filling the terminal. It goes in together with the reason by a single
            // arg() call, which replaces both places at once: a "%3" inside the typed text is not
            // mistaken for a place to fill.
            result.error =
                QStringLiteral("--unit-serial needs the unit's serial number as "
                               "printable text of 1 to %1 characters; \"%2\" is not: %3.")
                    .arg(kUnitSerialLimit)
                    .arg(safeText(given.left(2 * kUnitSerialLimit)), problem);
            return result;
        }
        // The blanks around the serial, which a pasted text or a label reader may add, are dropped
        // here, so later code gets the bare serial.
        o.unitSerial = given.trimmed();
    }
    if (parser.isSet(serialSource)) {
        const QString how = parser.value(serialSource);
        // The source describes a serial, so it is refused without --unit-serial, even next to
        // --serial-from-banner. The words are compared exactly: "Scan" is refused. When the option
        // is left out the field stays empty, which stands for "given".
        if (!parser.isSet(unitSerial) ||
            (how != QLatin1String(kSerialSourceGiven) && how != QLatin1String(kSerialSourceScan))) {
            result.error = QStringLiteral("--serial-source says how the --unit-serial was had: "
                                          "given or scan, with --unit-serial.");
            return result;
        }
        o.unitSerialSource = how;
    }
    if (parser.isSet(serialFromBanner)) {
        const QString pattern = parser.value(serialFromBanner);
        // The pattern is tried out now so that a mistake in it ends the run as a usage error and
        // not in the middle of a load. Only the verdict is used; the text itself is kept, and
        // whoever searches the banner has to build the expression from it again.
        if (const QString problem = bannerSerialPattern(pattern).problem; !problem.isEmpty()) {
            result.error = QStringLiteral("--serial-from-banner needs a regular expression that "
                                          "finds the serial in the device's banner; \"%1\" "
                                          "cannot be used: %2.")
                               .arg(safeText(pattern.left(2 * kBannerPatternLimit)), problem);
            return result;
        }
        o.serialFromBanner = pattern;
    }
    const QStringList positional = parser.positionalArguments();
    // Arguments that are neither options nor option values end up here. Two of them often mean an
    // unquoted blank in a file name, which is why the message lists what was received.
    if (positional.size() > 1) {
        result.error = QStringLiteral("Only one firmware file can be loaded at a time; got: %1.")
                           .arg(positional.join(QStringLiteral(", ")));
        return result;
    }
    // Without a file argument the optional stays unset, and applySettings() then leaves the name
    // from the settings file in place. encodeName() turns the text into the 8-bit form the system
    // uses for file names.
    if (!positional.isEmpty()) {
        o.firmware = QFile::encodeName(positional.constFirst());
    }
    // Either of the two options leads into this block, so that one given without the other is
    // refused instead of ignored. The pair is checked first, then the product name, then the
    // connection text, so the later checks can count on both values being there.
    if (parser.isSet(release) || parser.isSet(db)) {
        o.release = parser.value(release);
        o.conninfo = parser.value(db);
        if (!parser.isSet(release) || !parser.isSet(db)) {
            result.error = QStringLiteral("--release NAME and --db CONNINFO go together: the "
                                          "product to follow, and the database it is published "
                                          "in.");
            return result;
        }
        if (const QString problem = followedProductProblem(o.release); !problem.isEmpty()) {
            result.error = problem;
            return result;
        }
        // Runs checkConninfo() on the option's value; a refusal is found in parser.error(), as
        // after wholeNumber().
        if (!parser.checked(db, checkConninfo)) {
            result.error = parser.error();
            return result;
        }
        // The release decides which file is loaded, so a second source is a contradiction, and
        // --force is not accepted for a release at all. --trusted-key stays allowed, because the
        // release's signature is verified with those keys. As this stands before the --check
        // block, "--release X --db Y --check F" gets this message.
        if (!positional.isEmpty() || parser.isSet(check) || o.force) {
            result.error = QStringLiteral("--release loads the product's current release: give "
                                          "no firmware file, --check or --force with it.");
            return result;
        }
    }
    // checkFile being set is what marks a run that checks and does not load, so it is filled only
    // after both refusals below have been passed. --force beside --check is not refused.
    if (parser.isSet(check)) {
        if (parser.value(check).isEmpty()) {
            result.error = QStringLiteral("--check needs a path.");
            return result;
        }
        if (!positional.isEmpty()) {
            result.error = QStringLiteral("--check checks its own FILE and loads nothing; "
                                          "give no firmware file besides it.");
            return result;
        }
        o.checkFile = QFile::encodeName(parser.value(check));
    }
    // The one return with an empty error, and so the one whose options may be used.
    return result;
}

// Ends with a line break because versionReport() appends its own lines directly to it.
QString versionText() {
    return QStringLiteral("tqxload-cli %1\n").arg(QLatin1String(kVersion));
}

// Put together anew at each call, since the site key folder is known only at run time; the @KEYS@
// marker in the text is replaced by it at the end. The limits, defaults and exit codes in the text
// are typed in, so a change to a range in parseCommandLine() or to the exit codes has to be
// repeated here. The raw string begins right behind its opening bracket so that the output has no
// blank first line, and a closing bracket followed directly by a double quote inside the text
// would end it early.
QString helpText() {
    return QString::fromUtf8(
               R"(Usage: tqxload-cli [options] [FIRMWARE]

Loads a firmware file into a TQX520 over a serial line, the same way the tqxload
window does, and reports the result in its exit status.

FIRMWARE            the firmware text file to send (default: "Filename" in the
                    settings file)

Options:
  --port N          COM port number, mapped to a device as the window maps it:
                    key "COMn" of the [Ports] section of the settings file,
                    else /dev/ttyS<N-1>
  --device PATH     the serial device to use (e.g. /dev/ttyUSB0), or a network
                    port rfc2217://HOST:PORT or socket://HOST:PORT (ser2net);
                    overrides the port number
  --baud N          line speed in bits per second, 50 to 4000000 (the device
                    uses 38400 or 115200)
  --cr-start        begin with a carriage return instead of a break (as "/S"
                    does for the window)
  --wait-limit SECONDS
                    once the file transfer has begun, give up (exit 2) when no
                    byte has left and none has arrived for this long; without
                    it the load waits as long as the device holds it, and says
                    so on stderr after 10 seconds
  --trace PATH      where to write the trace of the serial traffic (default:
                    tqxload-cli.trc in the trace folder, see Files)
  --settings PATH   read this settings file instead of the usual TQXLoad.ini
                    (see Files); it is only read, never written
  --check FILE      check a firmware file without loading it: print its summary
                    (format, records, addresses, line ends, SHA-256) or its
                    problems; exit 0 when it is sound, 3 when it is not
  --force           load the firmware even when the check before the load
                    finds problems in it (they are still printed); never loads
                    a file that trusted keys refuse
  --trusted-key FILE
                    trust this release key (a minisign public key file); may be
                    given more than once. With any trusted key, only firmware
                    with a valid signature FIRMWARE.minisig from one of them
                    is loaded (or passes --check)
  --release NAME    load the current release of product NAME instead of a file:
                    the newest release not recalled in the central record that
                    --db names (see tqxload-release). It is kept in the trace
                    folder's releases/NAME/ and loaded from there, with its
                    signature verified by the trusted keys as any file's, its
                    product, its expiry and its number checked: a release below
                    the highest this machine loaded of NAME (a rollback), an
                    expired one, or one no trusted key signed ends the run with
                    exit 3 before the port is opened. With the database out of
                    reach, the newest release kept here loads until it expires
  --db CONNINFO     with --release: the central record, as libpq takes it
                    (postgresql://loader@dbhost/tqxload)
  --log FILE        append the record of this load (one JSON line) to FILE
                    (default: loads.jsonl in the trace folder)
  --slot NAME       the station slot this load belongs to, for the load log
  --record-id UUID  for tqxload-station, which runs tqxload-cli: the id of this
                    load's record, so that the station can find the record of a
                    loader that died. A person has no reason to give one: each
                    load makes a new random id, never repeated
  --unit-serial TEXT
                    the serial number of the unit being loaded (from its label),
                    kept in the load log as unit.serial: printable text of 1 to
                    64 characters
  --serial-source given|scan
                    how the --unit-serial was had, kept as unit.serial_source:
                    given (the default) or scan (scanned from its label, as
                    tqxload-station passes it)
  --serial-from-banner REGEX
                    find the unit's serial number in what the device prints
                    before the load (its banner): the first capture group of
                    this regular expression, else its whole match, is kept as
                    unit.serial; nothing is kept when it does not match.
                    ^ and $ match at the start and end of each line.
                    --unit-serial wins over it. Only the first 1024 bytes the
                    device prints are searched
  --list-ports      list the serial ports (number, device, USB description,
                    busy or free) and exit
  --json            print one JSON object per line on stdout for every event
                    (file, state, progress, output, stalled, error) and finally the
                    result; docs/json-events.md describes every event and field
  --quiet           no progress; error messages still go to stderr
  --help            show this text and exit
  --version         show the version and exit

Settings: built-in defaults (port 1, 38400 bit/s), then the settings file
[Settings] Port, BaudRate and Filename, then these options; the last one wins.
With no port configured (Port=0) and no --device, a terminal on stdin is asked
to choose one; otherwise the run fails and says how to name one.

Files: a copy run from a folder that holds TQXLoad.ini or that it may write to
keeps its settings file TQXLoad.ini and its trace tqxload-cli.trc beside the
program. Installed (in a folder it may not write to), the settings file is
$XDG_CONFIG_HOME/tqxload/TQXLoad.ini (~/.config/tqxload/TQXLoad.ini), with
/etc/tqxload/TQXLoad.ini read instead while that does not exist, and traces go
to $XDG_STATE_HOME/tqxload/ (~/.local/state/tqxload/). --version names the
settings file, the trace folder and the trusted key folder in force.

Before the port is opened the firmware file is opened once and read once: it is
checked (S-records and Intel HEX: every record, its checksum, the end record,
overlapping data; any file: line length and control bytes), its signature is
verified, and a private copy is made in the trace folder; the load sends that
copy, so what was checked is what is sent whatever happens to the file
meanwhile. Its summary goes to stderr; a file that is missing or cannot be read
ends the run with exit 3 before any port is opened, and so does a problem in it
unless --force is given.

Signed firmware: the trusted keys are the *.pub files in the site folder
  @KEYS@/
and those named with --trusted-key. When there are any, the firmware loads only with a valid signature FIRMWARE.minisig (made with
minisign) by one of them: no signature, another key, a file or trusted comment
changed after signing, a key file that cannot be read or that others may
change, or a site folder that cannot be read end the run with exit 3 before
the port is opened, whatever --force says. The key id and the trusted
comment go into the file event and the load log. Without trusted keys a
signature beside the file is only reported.

Output: what the device prints goes to stdout as it arrives. Progress goes to
stderr: a live bar on a terminal, otherwise one line per 10 percent; the last
line on stderr says how the load ended. Messages such as "Timed out - please
see Help" go to stderr; the help document of tqxload explains each of them.
When the reader of stdout goes away (a closed pipe), the load goes on to its
end without output and still writes its record and trace; without
--wait-limit, a wait without progress then ends after 60 seconds.

Load log: every load appends one JSON line (times, host, user, slot, device
with its USB serial number, the unit's serial number, firmware path, size and
SHA-256, outcome, counts, message, trace file). A log that cannot be written is reported once and never
stops the load.

Exit status:
  0   the device confirmed the load
  1   the device answered "error ", or restarted before the whole file
      was sent
  2   timed out waiting for the device, or it kept restarting
  3   firmware file missing, unreadable, not a regular file, empty, damaged,
      changed while sent, a line too long, or not signed by a trusted key;
      with --release: no current release, recalled, expired, a rollback
  4   serial port error (cannot open, no port named, device lost)
  5   interrupted (Ctrl-C, SIGTERM, or SIGHUP when the terminal closes); the
      port is closed, the record and the trace written
  64  usage error

Example, against the device simulator:
  tqx520-sim --link /tmp/tqx &
  tqxload-cli --device /tmp/tqx firmware.s19
)")
        .replace(QStringLiteral("@KEYS@"), fileLocations().siteTrustedKeysFolder);
}

} // namespace tqx::cli
