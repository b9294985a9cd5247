/*
 * Ties each key of a slots file, in one table, to a reader that checks a value and stores it and
 * to a writer that turns the settings back into values. A lookup by section and name hands out the
 * row whose reader is to be run, while a section's text is made by walking the rows in order and
 * joining what their writers give. The readers share one reading, so its file name, its line and,
 * for a slot's keys, its slot must be set before they run.
 */
#include "config/slots_file_keys.h"

#include "pg_connection.h"
#include "record/unit_serial.h"
#include "release_cache.h"
#include "settings/baud_rate.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <array>
#include <optional>

namespace tqx::station {

namespace {

// Any other text, an empty one too, gives nothing rather than false, so that a mistyped flag can
// be refused instead of being read as off.
std::optional<bool> parseFlag(const QString& text) {
    const QString t = text.toLower();
    if (t == u"1" || t == u"true" || t == u"yes" || t == u"on") {
        return true;
    }
    if (t == u"0" || t == u"false" || t == u"no" || t == u"off") {
        return false;
    }
    return std::nullopt;
}

// Which of `words` the value is, in any case; nothing when it is none of them.
std::optional<qsizetype> oneOf(const QString& value, const QStringList& words) {
    // Callers go by the position: SerialSource picks from an array with it, Palette and Sound test
    // it for 0. Reordering a caller's words therefore changes what they mean.
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (value.compare(words.at(i), Qt::CaseInsensitive) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

// A path in the file (Firmware, Log, Device) is taken from the file's own folder when it is
// relative, so that the file means the same from wherever the station is started.
QString fromFileFolder(const QString& name, const QString& value) {
    // An empty value must stay empty, since joining it to the folder would give the folder itself
    // as the path. A value with :// in it is an address and has no folder to be taken from.
    if (value.isEmpty() || QDir::isAbsolutePath(value) || value.contains(u"://")) {
        return value;
    }
    // For the file /etc/st/a.ini the value fw/x.hex becomes /etc/st/fw/x.hex. The folder is made
    // absolute first, so this also holds when the slots file itself was named by a relative path.
    return QFileInfo(name).absoluteDir().filePath(value);
}

// The value as a list of one, or none when it is empty (the reader's default).
QStringList given(const QString& value) {
    return value.isEmpty() ? QStringList{} : QStringList{value};
}

// For keys that are written in just one of their states: Locked=false is read, but no line is
// written back for it.
QStringList when(bool condition, const char* word) {
    return condition ? QStringList{QString::fromLatin1(word)} : QStringList{};
}

using R = SlotsFileReading;
using S = KeySection;
using C = StationConfig;
using L = SlotConfig;

// The order of the rows is the order in which a section is written. The lambdas must capture
// nothing, or they could not become the plain function pointers of SlotsFileKey, so all they need
// comes in through their parameters.
const std::array kKeys{
    SlotsFileKey{u"Firmware", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     // The resolved path is what is stored, so the writer gives back an absolute
                     // path even where the file had a relative one.
                     r.station.firmware = fromFileFolder(r.fileName, v);
                     r.firmwareLine = r.line;
                     return {};
                 },
                 [](const C& c, const L*) { return given(c.firmware); }},
    SlotsFileKey{u"Release", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     // The helper's text only decides whether the name is refused; the user sees
                     // the sentence below instead.
                     if (const QString problem = followedProductProblem(v); !problem.isEmpty()) {
                         return QStringLiteral("Release names the product whose releases the "
                                               "station follows: 1 to 64 letters, digits, '.', "
                                               "'_' or '-', not starting with '.'; not \"%1\".")
                             .arg(v);
                     }
                     r.station.release = v;
                     r.releaseLine = r.line;
                     return {};
                 },
                 [](const C& c, const L*) { return given(c.release); }},
    SlotsFileKey{u"Baud", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     const auto baud = parseBaudRate(v);
                     if (!baud) {
                         // The same helper words the refusal of a slot's Baud and of --baud, told
                         // apart by the name handed in.
                         return baudRateRefusal(QStringLiteral("Baud"), v);
                     }
                     r.station.baud = *baud;
                     return {};
                 },
                 [](const C& c, const L*) { return QStringList{QString::number(c.baud)}; }},
    SlotsFileKey{u"Log", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     r.station.logPath = fromFileFolder(r.fileName, v);
                     return {};
                 },
                 [](const C& c, const L*) { return given(c.logPath); }},
    SlotsFileKey{u"TrustedKey", S::Station, true,
                 [](const QString& v, R& r) -> QString {
                     // Without this test an empty value would pass through fromFileFolder
                     // unchanged and join the list as a key file with no name.
                     if (v.isEmpty()) {
                         return QStringLiteral("TrustedKey needs the path of a public key file.");
                     }
                     // Appended, not assigned: this is the one repeatable key, and each of its
                     // lines adds a file. The writer gives the whole list back, one line per file.
                     r.station.trustedKeys.append(fromFileFolder(r.fileName, v));
                     return {};
                 },
                 [](const C& c, const L*) { return c.trustedKeys; }},
    SlotsFileKey{u"Database", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     if (const QString problem = checkConninfo(v); !problem.isEmpty()) {
                         // The full stop is added here, so the problem is put in as part of a
                         // sentence.
                         return QStringLiteral("Database: %1.").arg(problem);
                     }
                     r.station.database = v;
                     return {};
                 },
                 [](const C& c, const L*) { return given(c.database); }},
    SlotsFileKey{u"Station", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     r.station.stationName = v;
                     return {};
                 },
                 [](const C& c, const L*) { return given(c.stationName); }},
    SlotsFileKey{u"SerialFromBanner", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     // The expression is tried while the file is read, so a bad one is refused at
                     // its line and not first met when a unit prints its banner. Only its text is
                     // kept in the settings.
                     if (const QString problem = bannerSerialPattern(v).problem;
                         !problem.isEmpty()) {
                         return QStringLiteral("SerialFromBanner needs a regular expression that "
                                               "finds the unit's serial in its banner; this one "
                                               "cannot be used: %1.")
                             .arg(problem);
                     }
                     r.station.serialFromBanner = v;
                     return {};
                 },
                 [](const C& c, const L*) { return given(c.serialFromBanner); }},
    SlotsFileKey{
        u"SerialSource", S::Station, false,
        [](const QString& v, R& r) -> QString {
            const auto word = oneOf(
                v, {QStringLiteral("scan"), QStringLiteral("banner"), QStringLiteral("none")});
            if (!word) {
                return QStringLiteral("SerialSource is scan, banner or none, not \"%1\".").arg(v);
            }
            // This array must keep the order of the words above: "Banner" matches at position 1,
            // which picks SerialSource::Banner.
            r.station.serialSource = std::array{SerialSource::Scan, SerialSource::Banner,
                                                SerialSource::None}[size_t(*word)];
            r.serialSourceLine = r.line;
            // Kept as typed, because the enum no longer tells SCAN from scan.
            r.serialSourceValue = v;
            return {};
        },
        // Banner goes without saying beside SerialFromBanner, and none without it.
        [](const C& c, const L*) { return when(c.serialSource == SerialSource::Scan, "scan"); }},
    SlotsFileKey{u"ScanThenPlug", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     const auto flag = parseFlag(v);
                     if (!flag) {
                         return QStringLiteral("ScanThenPlug is true or false, not \"%1\".").arg(v);
                     }
                     r.station.scanThenPlug = *flag;
                     r.scanThenPlugLine = r.line;
                     return {};
                 },
                 [](const C& c, const L*) { return when(c.scanThenPlug, "true"); }},
    SlotsFileKey{u"Locked", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     const auto flag = parseFlag(v);
                     if (!flag) {
                         return QStringLiteral("Locked is true or false, not \"%1\".").arg(v);
                     }
                     r.station.locked = *flag;
                     return {};
                 },
                 [](const C& c, const L*) { return when(c.locked, "true"); }},
    SlotsFileKey{u"Palette", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     const auto word = oneOf(v, {QStringLiteral("dark"), QStringLiteral("light")});
                     if (!word) {
                         return QStringLiteral("Palette is dark or light, not \"%1\".").arg(v);
                     }
                     // Position 0 is dark, the first word in the list above.
                     r.station.dark = *word == 0;
                     return {};
                 },
                 [](const C& c, const L*) { return when(c.dark, "dark"); }},
    SlotsFileKey{u"Sound", S::Station, false,
                 [](const QString& v, R& r) -> QString {
                     // Only these two words are taken, in any case; the wider set of parseFlag is
                     // not used, so Sound=1 is refused.
                     const auto word = oneOf(v, {QStringLiteral("on"), QStringLiteral("off")});
                     if (!word) {
                         return QStringLiteral("Sound is on or off, not \"%1\".").arg(v);
                     }
                     r.station.sound = *word == 0;
                     return {};
                 },
                 [](const C& c, const L*) { return when(!c.sound, "off"); }},
    SlotsFileKey{u"Name", S::Slot, false,
                 [](const QString& v, R& r) -> QString {
                     // Slots are matched by name when the file is edited, so an empty one is
                     // refused.
                     if (v.isEmpty()) {
                         return QStringLiteral("Name is empty.");
                     }
                     // The slot is null while [Station] is read, and no slot row tests for that,
                     // so these readers may run only inside a slot's section.
                     r.slot->name = v;
                     return {};
                 },
                 [](const C&, const L* s) { return QStringList{s->name}; }},
    SlotsFileKey{u"Device", S::Slot, false,
                 [](const QString& v, R& r) -> QString {
                     // Unlike Name, an empty value is stored as it is. The writers of both keys
                     // give one line whatever the value.
                     r.slot->device = fromFileFolder(r.fileName, v);
                     return {};
                 },
                 [](const C&, const L* s) { return QStringList{s->device}; }},
    SlotsFileKey{u"Baud", S::Slot, false,
                 [](const QString& v, R& r) -> QString {
                     // An empty optional means the slot uses the station's rate. A refused value
                     // leaves it empty as well, so the returned text alone tells the two apart.
                     r.slot->baud = parseBaudRate(v);
                     if (!r.slot->baud) {
                         return baudRateRefusal(QStringLiteral("Baud"), v);
                     }
                     return {};
                 },
                 [](const C&, const L* s) {
                     return s->baud ? QStringList{QString::number(*s->baud)} : QStringList{};
                 }},
    SlotsFileKey{u"CrStart", S::Slot, false,
                 [](const QString& v, R& r) -> QString {
                     // The refusal names 1 and 0, but every word parseFlag knows is taken; yes is
                     // written back as 1.
                     const auto flag = parseFlag(v);
                     if (!flag) {
                         return QStringLiteral("CrStart is 1 or 0, not \"%1\".").arg(v);
                     }
                     r.slot->carriageReturnStart = *flag;
                     return {};
                 },
                 [](const C&, const L* s) { return when(s->carriageReturnStart, "1"); }},
};

} // namespace

// The section has to match too, because Baud is a key of both. The pointer leads into the constant
// table, so it stays valid for the whole run and is not the caller's to free.
const SlotsFileKey* findSlotsFileKey(KeySection section, QStringView name) {
    for (const SlotsFileKey& key : kKeys) {
        if (key.section == section && key.name.compare(name, Qt::CaseInsensitive) == 0) {
            return &key;
        }
    }
    return nullptr;
}

// A slot's section needs a slot, as its writers use the pointer untested. The [section] line is
// not part of the text: a slot "A" on /dev/x with no rate of its own and no CrStart gives "Name=A"
// and "Device=/dev/x", one per line.
QByteArray slotsFileSectionText(KeySection section, const StationConfig& station,
                                const SlotConfig* slot) {
    QByteArray text;
    for (const SlotsFileKey& key : kKeys) {
        if (key.section == section) {
            // An empty list writes no line for the key, and a list of three trusted keys writes
            // three.
            for (const QString& value : key.write(station, slot)) {
                // Each line ends in a bare newline, whatever line ends the slots file uses.
                text += key.name.toUtf8() + '=' + value.toUtf8() + '\n';
            }
        }
    }
    return text;
}

QString slotsFileKeyNames(KeySection section) {
    QStringList names;
    for (const SlotsFileKey& key : kKeys) {
        if (key.section == section) {
            names.append(key.name.toString());
        }
    }
    // Relies on each section having at least two keys: takeLast needs a name to take, and a single
    // one would come out with " and " before it. The slot keys give "Name, Device, Baud and
    // CrStart".
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

} // namespace tqx::station
