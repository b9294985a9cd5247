/*
 * Turns the station's command line into the settings and run mode it starts with, and holds the
 * help text. The slots file is read into the settings first and the options are laid over it, so
 * checks that concern both, such as slot names or firmware against a followed release, come after
 * the two are joined. The first problem ends the work and is returned as text beside half-filled
 * options, so a caller must look at the error before using them.
 */
#include "config/station_options.h"

#include "config/slots_file.h"
#include "firmware/trusted_keys.h"
#include "pg_connection.h"
#include "process/command_line.h"
#include "process/shared_options.h"
#include "settings/baud_rate.h"
#include "settings/file_locations.h"

#include <QFileInfo>

namespace tqx::station {

// The result depends on more than the arguments: the slots file and the trusted keys are read from
// disk, the trace folder and the settings file are looked for, and relative paths are taken from
// the working directory.
ParsedStationLine parseStationLine(const QStringList& arguments) {
    const QCommandLineOption slotsFile(QStringLiteral("slots"), {}, QStringLiteral("FILE"));
    const QCommandLineOption device(QStringLiteral("device"), {}, QStringLiteral("PATH"));
    const QCommandLineOption firmware(QStringLiteral("firmware"), {}, QStringLiteral("FILE"));
    const QCommandLineOption baud(QStringLiteral("baud"), {}, QStringLiteral("N"));
    const QCommandLineOption log = logOption();
    // The shared --db option gets --database as a second name.
    const QCommandLineOption database = dbOption({QStringLiteral("database")});
    const QCommandLineOption traceDir(QStringLiteral("trace-dir"), {}, QStringLiteral("DIR"));
    const QCommandLineOption settle(QStringLiteral("settle"), {}, QStringLiteral("SECONDS"));
    const QCommandLineOption settings(QStringLiteral("settings"), {}, QStringLiteral("FILE"));
    const QCommandLineOption headless(QStringLiteral("headless"));
    const QCommandLineOption once(QStringLiteral("once"));
    const QCommandLineOption autoMode(QStringLiteral("auto"));
    const QCommandLineOption setup(QStringLiteral("setup"));
    const QCommandLineOption dark(QStringLiteral("dark"));
    // The parser learns of an option only through this list, so a new one has to be declared above
    // and added here.
    CommandLine parser({slotsFile, device, firmware, baud, log, database, traceDir, settle,
                        settings, headless, once, autoMode, setup, dark});

    ParsedStationLine result;
    // This and the next name refer into the result itself, so whatever is set through them is part
    // of what each return below hands back.
    StationOptions& o = result.options;
    StationConfig& c = o.config;
    // On false nothing further is looked at: no slots file is read and no key is loaded. The help
    // and version flags are handed back beside whatever the parser gives as its error.
    if (!parser.parseToRun(arguments, o.help, o.version)) {
        result.error = parser.error();
        return result;
    }
    // Only --device may be repeated, as each use adds a slot. A stray argument is refused with a
    // hint at --firmware, since a bare file name is most likely meant as the firmware.
    if (!parser.eachGivenOnce({device.names().constFirst()}) ||
        !parser.noArguments(QStringLiteral("name the firmware with --firmware FILE"))) {
        result.error = parser.error();
        return result;
    }

    // Defaults < slots file < options.
    if (parser.isSet(slotsFile)) {
        // The settings are filled in place, so everything below either adds to what the file gave
        // or replaces it.
        const SlotsFileResult read = readSlotsFile(parser.value(slotsFile), c);
        if (!read.error.isEmpty()) {
            result.error = read.error;
            return result;
        }
    }
    // These slots go after the file's own, in the order given; both sources may be used together.
    for (const QString& path : parser.values(device)) {
        // Tested before a name is made from the path, since an empty path would give an empty
        // name.
        if (path.isEmpty()) {
            result.error = QStringLiteral("--device needs a path.");
            return result;
        }
        // Named after the device: its file name, or the whole name where that is taken.
        QString name = path.contains(QStringLiteral("://")) ? path : QFileInfo(path).fileName();
        // With a slot ttyUSB0 already listed, --device /dev/lab/ttyUSB0 is named by its whole
        // path. Slots added by earlier uses of --device count too, as they are in the list by
        // then. The whole path is not made unique any further; the finished list goes to
        // checkSlots.
        for (const SlotConfig& s : c.slotList) {
            if (s.name == name) {
                name = path;
            }
        }
        // The path stays as typed, not tied to the slots file's folder. No rate means the slot
        // follows the station's, including a --baud read further down, and false means it starts
        // with a break and not a carriage return.
        c.slotList.append(SlotConfig{name, path, std::nullopt, false});
    }
    // Has to wait until the file's slots and the --device ones are in one list, or a clash between
    // the two sources would go unseen.
    if (const QString trouble = checkSlots(c.slotList); !trouble.isEmpty()) {
        result.error = trouble;
        return result;
    }
    // Replaces a Firmware= from the file but is refused beside Release=, because both would then
    // say what the slots load.
    if (parser.isSet(firmware)) {
        if (!c.release.isEmpty()) {
            result.error = QStringLiteral("The slots file follows the releases of %1 "
                                          "(Release=); give no --firmware with it.")
                               .arg(c.release);
            return result;
        }
        // Taken from the working directory, unlike Firmware= in the file: started in /work,
        // --firmware fw.hex gives /work/fw.hex.
        c.firmware = QFileInfo(parser.value(firmware)).absoluteFilePath();
    }
    // A key that cannot be read would fail every slot; say so before any starts.
    if (const TrustedKeysLoad keys = loadTrustedKeys(c.trustedKeys); !keys.error.isEmpty()) {
        result.error = keys.error;
        return result;
    }
    // Replaces the station's rate alone: a slot with Baud=9600 in the file keeps 9600 whatever is
    // given here.
    if (parser.isSet(baud)) {
        const std::optional<qint32> rate = parseBaudRate(parser.value(baud));
        if (!rate) {
            result.error = baudRateRefusal(QStringLiteral("--baud"), parser.value(baud));
            return result;
        }
        c.baud = *rate;
    }
    // Called without an isSet test, as the shared helper is handed both the option and the path it
    // may fill; when it returns false, the parser holds the reason.
    if (!readLogOption(parser, log, c.logPath)) {
        result.error = parser.error();
        return result;
    }
    if (parser.isSet(database)) {
        // The check is the one the Database= key goes through, so the option and the file take the
        // same forms.
        const std::optional<QString> conninfo = parser.checked(database, checkConninfo);
        if (!conninfo) {
            result.error = parser.error();
            return result;
        }
        c.database = *conninfo;
    }
    if (parser.isSet(traceDir)) {
        c.traceFolder = parser.value(traceDir);
        // Refuses a missing folder as well as a path that names a file; the folder is not created
        // here. The path itself is kept as typed.
        if (!QFileInfo(c.traceFolder).isDir()) {
            result.error = QStringLiteral("--trace-dir %1 is not a folder.").arg(c.traceFolder);
            return result;
        }
    }
    if (parser.isSet(settings)) {
        // Made absolute because every tqxload-cli the station runs reads this file too, and the
        // path has to mean the same to each of them.
        c.settingsFile = QFileInfo(parser.value(settings)).absoluteFilePath();
        // Looks only at whether the file is there; what it says is not read here.
        if (!QFileInfo(c.settingsFile).isFile()) {
            result.error = QStringLiteral("--settings %1 is not a file.").arg(c.settingsFile);
            return result;
        }
    }
    if (parser.isSet(settle)) {
        // Fractions are taken, from 0 up to 600 seconds.
        const std::optional<double> seconds =
            parser.number(settle, 0, 600, QStringLiteral("seconds"));
        if (!seconds) {
            result.error = parser.error();
            return result;
        }
        // 1.5 seconds become 1500 ms, and anything below a millisecond is cut off. The upper limit
        // gives 600000, which fits an int with ease.
        c.settleMs = int(*seconds * 1000);
    }

    const bool isOnce = parser.isSet(once);
    const bool isAuto = parser.isSet(autoMode);
    // Comes before the mode is chosen, so that the choice below can go by --once alone.
    if (isOnce && isAuto) {
        result.error = QStringLiteral("--once and --auto exclude each other.");
        return result;
    }
    // Missing slots or firmware are refused only in here, since in the window both can still be
    // set by hand. Without --headless the mode keeps its default.
    if (parser.isSet(headless)) {
        if (!isOnce && !isAuto) {
            result.error = QStringLiteral("--headless needs --once or --auto.");
            return result;
        }
        o.mode = isOnce ? RunMode::HeadlessOnce : RunMode::HeadlessAuto;
        if (c.slotList.isEmpty()) {
            result.error = QStringLiteral("No slots: name devices with --device PATH or a slots "
                                          "file with --slots FILE.");
            return result;
        }
        // Asks hasFirmware and not whether a file is named, since a followed release will do as
        // well.
        if (!c.hasFirmware()) {
            result.error = QStringLiteral("No firmware file: name one with --firmware FILE or "
                                          "Firmware= in the slots file's [Station] section, or "
                                          "follow a product's releases with Release=.");
            return result;
        }
        // Each slot would otherwise wait for a scan that nothing can deliver. Only the slots file
        // can set this source, so the test needs no look at the options.
        if (c.serialSource == SerialSource::Scan) {
            result.error = QStringLiteral("SerialSource=scan needs the window, which takes the "
                                          "scans: start without --headless.");
            return result;
        }
    } else if (isOnce) {
        // Plain --auto passes, as the window can start with Auto on, but a single run that ends by
        // itself exists only without the window.
        result.error = QStringLiteral("--once goes with --headless.");
        return result;
    }
    // Set for headless runs too, where the mode already says the same.
    o.startAuto = isAuto;
    // Comes from the command line alone; the slots file has no key for it.
    c.setup = parser.isSet(setup);
    // The option can only switch the dark palette on: it wins over Palette=light, while
    // Palette=dark holds without it.
    c.dark = c.dark || parser.isSet(dark);
    return result;
}

// Written by hand, apart from both the options above and the table of slots file keys. A new
// option or key, or a changed default or limit, has to be entered here as well.
QString stationHelpText() {
    // The raw literal ends at the first closing bracket followed directly by a double quote, so
    // the text may use both signs but not in that order side by side. The folder of the site's
    // trusted keys is known only at run time, so the text carries the mark @KEYS@, which is
    // swapped for the path on each call. The mark stands on a line of its own, as the path may be
    // long.
    return QString::fromUtf8(R"(Usage: tqxload-station [options]

Loads firmware into many TQX520 units at once, one slot per device, and can start
a load by itself when a unit is plugged in. Each load runs in its own tqxload-cli
(found beside this program) and appends its record to the load log.

Slots:
  --slots FILE      read the slots from FILE (INI; see below); the window saves
                    slots added or removed there
  --device PATH     one slot on this device, named after it; may be repeated.
                    Any device tqxload-cli accepts, e.g. a stable
                    /dev/serial/by-id/... link that ties the slot to one port
  --firmware FILE   the firmware file every slot loads
  --baud N          line speed for slots that set none, 50 to 4000000
                    (default 115200)
  --log FILE        the load log (default: loads.jsonl in the trace folder)
  --db CONNINFO     also send every record of the load log to this central
                    PostgreSQL record (libpq's form: postgresql://loader@dbhost/
                    tqxload); records wait in the log while it cannot be
                    reached. Passwords go in ~/.pgpass, never here. --database
                    CONNINFO is the same
  --trace-dir DIR   where each load's trace file goes (default: the trace
                    folder that tqxload-cli --version names); the name is the
                    slot's name (a long one cut, with a short hash) and the
                    start time
  --settle SECONDS  with Auto, wait this long after a device appears (default 1)
  --settings FILE   the settings file (TQXLoad.ini) the station and every
                    tqxload-cli it runs read, instead of the usual one; its
                    LogRotateMiB= also rules the records the station writes

Running:
  (no option)       the window: Load all, Load failed again, Auto, Stop; a tile
                    per slot, every slot in sight; R on a tile loads that slot
                    alone, Enter opens its last trace. Load all leaves alone a
                    unit already confirmed and still plugged in
  --dark            the station's own dark palette, in which a confirmed tile is
                    brighter than a loading one (also Palette=dark)
  --setup           change the firmware and the slots in the window even when
                    the slots file says Locked=true
  --auto            Auto on from the start: a slot loads when its device
                    appears, and loads again only after a new unit is plugged in
  --headless --once load every present slot once and exit
  --headless --auto run Auto without a window until SIGINT, SIGTERM or SIGHUP,
                    which stop running loads cleanly
  --help, --version

Headless output: one line per slot per result ("Bench A: confirmed in 12.4 s",
"Bench B: failed: Timed out - please see Help"), then a summary. With Release=,
a line "Release in force: ..." with the product, release and version each time
that changes, ending in "recalled" once it is. A reader of stdout or stderr that
goes away (a closed pipe, a closed terminal) is told once on the other and stops
nothing.

Hang-ups: SIGHUP (the terminal closed, the ssh session lost) stops the running
loads as SIGTERM does, each with its record and trace, then the station ends
(the window too). Each tqxload-cli runs in
a process group of its own, so only the station stops it. To keep a station
loading after its terminal closes, run it as the user service
(systemctl --user enable --now tqxload-station, slots from
~/.config/tqxload/station.ini) or with systemd-run --user.

Load log: every load leaves one record there, also a load whose tqxload-cli
died (the station writes it) and the loads still running when the station
itself dies (each tqxload-cli runs on to its end). No load starts while the log
cannot be appended to; a record or a trace that could not be written is named
on the slot's line and in the summary.

Exit status (headless): 0 every load confirmed, recorded and traced, 1 any load
failed or left no record or no trace (or, with --once, a slot's device was not
present), 64 usage error or a load log that cannot be written (nothing was
started).

Slots file (INI; a relative path in it is taken from the file's own folder):
  [Station]         what every slot shares:
  Firmware=FILE     the firmware file every slot loads
  Release=NAME      instead of Firmware=: every slot loads the current release
                    of product NAME (the newest not recalled) from the central
                    record that Database= names, as tqxload-cli --release does.
                    A recall stops new loads of that release within seconds;
                    loads already running finish and are recorded
  Baud=N            line speed for slots that set none (default 115200)
  Log=FILE          the load log
  TrustedKey=FILE   a trusted release key (a minisign public key file); one
                    line per key
  Database=CONNINFO the central record this station's log is sent to (as
                    --db; the password goes in ~/.pgpass)
  Palette=dark      the station's own dark palette (as --dark)
  Locked=true       the window shows the firmware and the slots read-only, for
                    the floor; Unlock in the window, or start it with
                    --setup, to change them
  Station=NAME      the station's name in every record and in the report
                    (default: the host name; set it on PCs cloned from one
                    image, whose host names are alike)
  SerialFromBanner=REGEX
                    find each unit's serial number in what it prints before
                    the load: the first capture group (else the whole match)
                    of this regular expression goes into the record as
                    unit.serial, e.g. SerialFromBanner=S/N (\S+)
  SerialSource=scan|banner|none
                    where each unit's serial comes from (default: banner with
                    SerialFromBanner=, else none). scan: a barcode scanner
                    typing into the window; each slot waits for its unit's
                    scan before loading, and each load needs a new scan
  ScanThenPlug=true each scan goes to the next slot whose unit is plugged in,
                    not to the selected slot (with SerialSource=scan)
  [Slot1], [Slot2], ...
                    one section per slot:
  Name=TEXT         the slot's name (default: the section's name)
  Device=PATH       its device, such as a /dev/serial/by-id/... link
  Baud=N            its own line speed
  CrStart=0|1       begin with a carriage return instead of a break

Before any slot opens its port, the station looks at its firmware: a file that
is missing, cannot be read, has problems or lacks a trusted signature wakes no
unit, and each slot it keeps from loading says why and leaves a record.

Signed firmware: with any trusted key (TrustedKey lines, and the *.pub files in
the site folder
  @KEYS@/
a slot loads only firmware with a valid signature FILE.minisig by one of them;
anything else fails the slot as a file problem before its port is opened. A
slot's row shows the key and the trusted comment of what it loaded.
)")
        .replace(QStringLiteral("@KEYS@"), fileLocations().siteTrustedKeysFolder);
}

} // namespace tqx::station
