/*
 * Fills an Options from the command line and holds the help text. parseOptions() walks the
 * arguments once against two tables keyed by name, one of setters for options with a value and one
 * of bool pointers for plain flags. Settings that depend on each other are worked out and checked
 * after the walk, so --fifo may come after --xoff-at. The first problem ends parsing and comes
 * back as text; an empty string means success.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace sim {

namespace {

// Accepts a decimal number from min to max inclusive; out is left alone on failure. strtol stops
// at the first character it cannot use, so "12x" and "0x10" leave end on the x and are refused, as
// is "abc", where end stays at the start. Leading blanks and a sign pass: " +5" is 5.
bool toLong(const std::string& text, long min, long max, long& out) {
    if (text.empty()) {
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old value would refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    out = v;
    return true;
}

bool toDouble(const std::string& text, double min, double max, double& out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused;
    // strtod does read "nan".
    if (errno != 0 || *end != '\0' || !(v >= min && v <= max)) {
        return false;
    }
    out = v;
    return true;
}

constexpr long kMaxMs = 3600L * 1000;
// 2^40, which needs a long of 64 bits.
constexpr long kMaxCount = 1L << 40;

} // namespace

std::string parseOptions(const std::vector<std::string>& args, Options& o) {
    using Setter = std::function<bool(const std::string&)>;
    // Makes a setter for a numeric member of o. The inner lambda outlives this call but refers to
    // the member itself, so it stays valid as long as o does. The range is checked on the long,
    // before the cast to the member's own type.
    auto longOpt = [](auto& field, long min, long max) -> Setter {
        return [&field, min, max](const std::string& v) {
            long n = 0;
            if (!toLong(v, min, max, n)) {
                return false;
            }
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
            return true;
        };
    };
    // The setters for --link, --report and --serial assign first and test after, so a refused
    // value has already replaced the old one.
    const std::map<std::string, Setter> valued{
        {"--link", [&](const std::string& v) { return !(o.link = v).empty(); }},
        {"--report", [&](const std::string& v) { return !(o.reportPath = v).empty(); }},
        {"--wake",
         [&](const std::string& v) {
             if (v == "open") {
                 o.wake = WakeMode::Open;
             } else if (v == "cr") {
                 o.wake = WakeMode::CarriageReturn;
             } else {
                 return false;
             }
             return true;
         }},
        {"--wake-delay-ms", longOpt(o.wakeDelayMs, 0, kMaxMs)},
        {"--serial",
         [&](const std::string& v) {
             // One line of plain ASCII: whatever else the banner should carry is the test's.
             o.serial = v;
             // Whether char is signed or not, bytes from 0x80 up fall outside the range, so
             // accented letters in UTF-8 are refused, as are CR and LF.
             return !v.empty() && v.size() <= 200 &&
                    std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
         }},
        {"--lines", longOpt(o.lines, 1, kMaxCount)},
        {"--idle-ms", longOpt(o.idleMs, 1, kMaxMs)},
        {"--rate", longOpt(o.rate, 50, 4000000)},
        {"--fifo", longOpt(o.fifo, 1, 1L << 20)},
        {"--xoff-at", longOpt(o.xoffAt, 1, 1L << 20)},
        {"--xon-at", longOpt(o.xonAt, 0, 1L << 20)},
        {"--txq", longOpt(o.txq, 2, 1L << 24)},
        {"--flash-pause-ms", longOpt(o.flashPauseMs, 0, kMaxMs)},
        {"--every", longOpt(o.every, 1, kMaxCount)},
        {"--reboot-first", longOpt(o.rebootFirst, 0, 1000)},
        {"--error-after", longOpt(o.errorAfter, 0, kMaxCount)},
        {"--reboot-after", longOpt(o.rebootAfter, 1, kMaxCount)},
        {"--split-ms", longOpt(o.splitMs, 0, 10000)},
        {"--noise", longOpt(o.noise, 0, 4096)},
        {"--hangup-after", longOpt(o.hangupAfter, 0, kMaxCount)},
        {"--record-limit",
         [&](const std::string& v) {
             long n = 0;
             if (!toLong(v, 0, kMaxCount, n)) {
                 return false;
             }
             o.recordLimit = static_cast<std::uint64_t>(n);
             return true;
         }},
        {"--timeout", [&](const std::string& v) { return toDouble(v, 0, 1e7, o.timeoutS); }},
        {"--sessions", longOpt(o.sessions, 0, kMaxCount)},
        {"--seed",
         [&](const std::string& v) {
             long n = 0;
             if (!toLong(v, 0, kMaxCount, n)) {
                 return false;
             }
             o.seed = static_cast<std::uint64_t>(n);
             // Tells --seed 0 from no --seed at all.
             o.seedGiven = true;
             return true;
         }},
    };
    // --help is a flag like the others and does not stop the walk: a bad option beside it still
    // gives an error.
    const std::map<std::string, bool*> flags{
        {"--help", &o.help},
        {"-h", &o.help},
        {"--silent", &o.silent},
        {"--upper", &o.upper},
        {"--no-xon", &o.noXon},
        {"--ignore-load", &o.ignoreLoad},
        {"--reboot-always", &o.rebootAlways},
        {"--refuse-load", &o.refuseLoad},
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first '=', so --serial=a=b gives the value a=b. A name with one dash is
        // not split: -h=1 is looked up whole and is unknown.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (const auto f = flags.find(name); f != flags.end()) {
            // hasValue, not the text, decides: --silent= with nothing behind it is refused too.
            if (hasValue) {
                return name + " takes no value";
            }
            *f->second = true;
            continue;
        }
        const auto s = valued.find(name);
        if (s == valued.end()) {
            return "unknown option " + args[i] + " (see --help)";
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                return name + " needs a value (see --help)";
            }
            // The next argument is taken whatever it looks like, so --link --silent names the link
            // "--silent". Moving i past it keeps it from being read as an option.
            value = args[++i];
        }
        if (!s->second(value)) {
            return "bad value '" + value + "' for " + name + " (see --help)";
        }
    }

    // A negative mark means not given, as the setters accept nothing below 0. Three quarters of a
    // 256-byte FIFO is 192; with --fifo 1 the division gives 0, which max() raises to 1 so that an
    // XON mark of 0 still lies below it.
    if (o.xoffAt < 0) {
        o.xoffAt = std::max(1L, o.fifo * 3 / 4);
    }
    // A quarter of the FIFO, whatever --xoff-at says: --fifo 256 --xoff-at 64 gives 64 here too
    // and is refused below.
    if (o.xonAt < 0) {
        o.xonAt = o.fifo / 4;
    }
    // LineModel relies on this order. Its line stops carrying at fifo bytes, so a higher XOFF mark
    // would not be reached, and an XON mark at or above it could end a hold in the same
    // updateFlow() call that set it.
    if (o.xoffAt > o.fifo || o.xonAt >= o.xoffAt) {
        return "need --xon-at < --xoff-at <= --fifo";
    }
    // Both are above 0 or neither is: --every 4096 with --flash-pause-ms 0 is refused.
    if ((o.flashPauseMs > 0) != (o.every > 0)) {
        return "--flash-pause-ms and --every go together";
    }
    return {};
}

// The numbers here are typed by hand and have to follow the code, such as the 3/4 and 1/4 of
// --fifo. In the --rate example, 115200 baud is 11520 bytes a second: 4096 bytes take about 356
// ms, and a 20 ms pause is time for some 230 more, past the default XOFF mark of 192.
const char* helpText() {
    return R"(tqx520-sim: a TQX520 device on a pseudo-terminal, for testing and practising
firmware loads without the hardware.

It creates a pseudo-terminal, prints the device path on the first line of its
output and acts as the device at the other end:
  - when the loader opens the port (a break cannot cross a pseudo-terminal) it
    prints a boot banner and "reboot.\r\n";
  - on "l\r" it answers "file transfer...\r\n" and receives the firmware, one
    line per carriage return;
  - at the end of the file it prints "reboot.\r\n" and waits for "!\r";
  - when the loader closes the port the session is over.

Try it:
  $ tqx520-sim --sessions 0 --link /tmp/tqx520
  /dev/pts/7
  then point the loader at /dev/pts/7 (or the link /tmp/tqx520): give the path
  on the loader's command line, or put "COM1=/tmp/tqx520" in the [Ports] section
  of the loader's settings file and choose COM1. A terminal program works too:
  picocom --flow x /tmp/tqx520, then type l and Enter.

Usage: tqx520-sim [options]

Where and how long:
  --link PATH           also make a symbolic link PATH to the device (removed at exit)
  --report FILE         write a JSON summary of the session(s) to FILE at exit
  --sessions N          serve N open/close sessions, then exit (default 1; 0 = forever)
  --timeout S           give up after S seconds, write the report, exit 2
                        (default 120; none with --sessions 0; 0 = none)

The dialogue:
  --wake open|cr        wake when the port is opened (default) or on a carriage return
  --wake-delay-ms MS    delay between the opening and the banner (default 60)
  --serial TEXT         print "S/N TEXT" on its own line after the banner's first
                        line (printable ASCII, up to 200 characters)
  --lines N             the file has N lines (end records then do not count)
  --idle-ms MS          the file has ended after MS ms without a byte
                        (otherwise: an S7/S8/S9 record or the Intel HEX ":00000001FF")

A real line and a small receive buffer (XON/XOFF):
  --rate BAUD           take received bytes at BAUD/10 bytes a second (default: at once);
                        the loader is also held (XOFF) for 50 ms after the go-ahead, since
                        a pseudo-terminal buffers some 20 KB before a writer has to wait
  --fifo BYTES          receive FIFO size (default 256)
  --xoff-at BYTES       send XOFF when the FIFO holds this much (default 3/4 of --fifo)
  --xon-at BYTES        send XON when it has fallen to this (default 1/4 of --fifo)
  --txq BYTES           send XOFF too when more than this waits on the emulated line,
                        XON below half of it (default 1024), like a UART's short queue
  --flash-pause-ms MS --every BYTES
                        stop taking bytes for MS ms after every BYTES of firmware,
                        as flash programming does
  Example: --rate 115200 --flash-pause-ms 20 --every 4096

Faults, one each:
  --silent              never answer anything
  --ignore-load         answer the wake-up but ignore "l\r"
  --reboot-first K      answer "l\r" with "reboot.\r\n" K times before the go-ahead
  --reboot-always       answer every "l\r" with "reboot.\r\n", never with the go-ahead
  --refuse-load         answer "l\r" with "error 7\r\n" instead of the go-ahead
  --reboot-after N      print "reboot.\r\n" after N firmware lines, as if the file had
                        ended, and wait for "!\r"
  --error-after N       print "error 42\r\n" after N firmware lines, take no more
  --upper               answer in capitals
  --split-ms MS         send every answer one byte at a time, MS ms apart
  --noise N             print N random printable bytes before each answer
  --hangup-after N      drop the line (close the pseudo-terminal) after N lines
  --no-xon              never send XON after an XOFF

Report and misc:
  --record-limit BYTES  keep at most this much of the received bytes (default 64 MiB)
  --seed N              seed of the noise generator (default: random)
  -h, --help            this text

The report (JSON) holds: device, received and sent (byte strings, one code point
per byte), received_count, firmware_lines, firmware_bytes, timed events, ack_last,
lines_after_error, bytes_after_error, ms_error_to_last_byte, max_fifo,
max_line_queue, xoff_fifo, xoff_txq, transfer_ms, line_idle_ms and outcome
(acknowledged, error, hangup, no_ack, closed_before_transfer,
closed_during_transfer, timeout, no_open, interrupted).

Exit status: 0 the session(s) ran as scripted; 1 the loader ended a session
otherwise; 2 timed out; 64 bad command line; 128+signal when interrupted.
)";
}

} // namespace sim
