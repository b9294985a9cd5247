/*
 * Turns the text of a slots file into a StationConfig and back, and replaces the file on disk.
 * Parsing goes line by line: a header opens a Section, and a key is looked up in the key table,
 * whose rule reads the value into a SlotsFileReading. Rules that span several keys or slots run
 * after the last line, since keys may come in any order. The result is gathered in a copy and
 * reaches the caller's config only when every check has passed.
 */
#include "config/slots_file.h"

#include "config/slots_file_keys.h"
#include "files/atomic_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cstring>
#include <sys/stat.h>

namespace tqx::station {

namespace {

constexpr qint64 kMaxFileSize = 1 << 20;

// One per header, in file order; a key line belongs to the last one opened. For [Station] the slot
// member takes no values.
struct Section {
    QString name;
    int line = 0;
    bool isStation = false;
    SlotConfig slot;
    QSet<QString> keys; // lower-cased, to refuse a key given twice
};

// Two paths to one device must compare equal, so links are resolved first. A path that does not
// exist, such as an unplugged adapter's, has no canonical form and is compared as written.
QString deviceKey(const QString& device) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    return canonical.isEmpty() ? device : canonical;
}

// A "[...]" line: the section it opens, or why it is refused.
QString openSection(const QString& line, int lineNo, QList<Section>& sections) {
    if (!line.endsWith(u']')) {
        return QStringLiteral("a section header must end with \"]\".");
    }
    Section s;
    s.name = line.mid(1, line.size() - 2).trimmed();
    s.line = lineNo;
    s.isStation = s.name.compare(u"Station", Qt::CaseInsensitive) == 0;
    bool numbered = false;
    // What follows "Slot" must be a number: "Slot12" passes, while "Slot" and "SlotA" are refused
    // as unknown sections.
    if (s.name.startsWith(u"Slot", Qt::CaseInsensitive)) {
        s.name.mid(4).toUInt(&numbered);
    }
    if (!s.isStation && !numbered) {
        return QStringLiteral("unknown section [%1]; the file holds [Station] and [Slot1], "
                              "[Slot2], ...")
            .arg(s.name);
    }
    for (const Section& earlier : sections) {
        if (earlier.name.compare(s.name, Qt::CaseInsensitive) == 0) {
            return QStringLiteral("section [%1] appears twice.").arg(s.name);
        }
    }
    // The slot starts out named after its section, so messages and the duplicate check have a name
    // even when the file gives none.
    s.slot.name = s.name;
    sections.append(s);
    return {};
}

// The serial's source, checked once the whole [Station] is read and reported where it was
// given. A banner expression alone means the banner is the source.
QString checkSerialSource(SlotsFileReading& r, int& line) {
    StationConfig& c = r.station;
    // Lines count from 1, so 0 means no SerialSource= was read, and only then is the source
    // inferred. An explicit none beside an expression stays None and is refused below; scan beside
    // an expression is accepted.
    if (r.serialSourceLine == 0 && !c.serialFromBanner.isEmpty()) {
        c.serialSource = SerialSource::Banner;
    }
    line = r.serialSourceLine;
    if (c.serialSource == SerialSource::Banner && c.serialFromBanner.isEmpty()) {
        return QStringLiteral("SerialSource is \"%1\", which needs SerialFromBanner=, the "
                              "expression that finds the serial in the banner.")
            .arg(r.serialSourceValue);
    }
    if (c.serialSource == SerialSource::None && !c.serialFromBanner.isEmpty()) {
        return QStringLiteral("SerialSource is \"%1\", but SerialFromBanner= is set; remove one.")
            .arg(r.serialSourceValue);
    }
    // The line is set before the test because the caller reports whatever it holds when a message
    // comes back.
    line = r.scanThenPlugLine;
    if (c.scanThenPlug && c.serialSource != SerialSource::Scan) {
        return QStringLiteral("ScanThenPlug is true, which needs SerialSource=scan.");
    }
    return {};
}

// A station follows a product's releases or loads one file, never both; and the releases come
// from the central record.
QString checkRelease(const SlotsFileReading& r, int& line) {
    if (r.releaseLine == 0) {
        return {};
    }
    line = std::max(r.releaseLine, r.firmwareLine);
    if (r.firmwareLine != 0) {
        return QStringLiteral("Release= and Firmware= exclude each other: the station loads the "
                              "product's current release, or one file; remove one.");
    }
    line = r.releaseLine;
    if (r.station.database.isEmpty()) {
        return QStringLiteral("Release=%1 needs Database=, the central record the releases are "
                              "published in.")
            .arg(r.station.release);
    }
    return {};
}

} // namespace

// Stops at the first problem in list order, so the message names the earlier slot first. Devices
// are compared through deviceKey, names exactly, case included. An empty list passes.
QString checkSlots(const QList<SlotConfig>& slotList) {
    QHash<QString, QString> byDevice;
    QSet<QString> names;
    for (const SlotConfig& s : slotList) {
        if (s.device.trimmed().isEmpty()) {
            return QStringLiteral("Slot \"%1\" has no device; give it one.").arg(s.name);
        }
        const QString key = deviceKey(s.device);
        if (byDevice.contains(key)) {
            return QStringLiteral("Slots \"%1\" and \"%2\" name the same device %3; each device "
                                  "can be in one slot only.")
                .arg(byDevice.value(key), s.name, s.device);
        }
        byDevice.insert(key, s.name);
        if (names.contains(s.name)) {
            return QStringLiteral("Two slots are named \"%1\"; give each slot its own name.")
                .arg(s.name);
        }
        names.insert(s.name);
    }
    return {};
}

// The reading starts from the caller's config, so a key the file leaves out keeps the value it
// had. Slots and trusted keys are cleared first, or those of an earlier reading would mix with the
// file's.
SlotsFileResult parseSlotsText(const QByteArray& text, const QString& name, StationConfig& config) {
    SlotsFileReading reading;
    reading.fileName = name;
    reading.station = config;
    reading.station.slotList.clear();
    reading.station.trustedKeys.clear();
    QList<Section> sections;
    const auto fail = [&name](int line, const QString& what) {
        return SlotsFileResult{QStringLiteral("%1, line %2: %3").arg(name).arg(line).arg(what)};
    };

    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        // Trimming also takes off the '\r' of a CRLF file, so both kinds of line end read alike.
        const QString line = QString::fromUtf8(lines.at(i)).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            if (const QString problem = openSection(line, lineNo, sections); !problem.isEmpty()) {
                return fail(lineNo, problem);
            }
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Catches a line without '=' (-1) and one that starts with it (0), whose key would be
        // empty.
        if (eq <= 0) {
            return fail(lineNo, QStringLiteral("expected KEY=VALUE, found \"%1\".").arg(line));
        }
        if (sections.isEmpty()) {
            return fail(lineNo, QStringLiteral("a key before the first section."));
        }
        Section& s = sections.last();
        const QString key = line.left(eq).trimmed();
        const QString lower = key.toLower();
        const KeySection where = s.isStation ? KeySection::Station : KeySection::Slot;
        const SlotsFileKey* rule = findSlotsFileKey(where, key);
        // Keys are compared in lower case and per section, so Baud= may stand in [Station] and
        // again in each slot. Only a rule marked repeatable may come twice.
        if (s.keys.contains(lower) && !(rule && rule->repeatable)) {
            return fail(lineNo, QStringLiteral("%1 is given twice in [%2].").arg(key, s.name));
        }
        s.keys.insert(lower);
        if (!rule) {
            return fail(lineNo, s.isStation ? QStringLiteral("unknown key %1 in [Station]; it "
                                                             "takes %2.")
                                                  .arg(key, slotsFileKeyNames(where))
                                            : QStringLiteral("unknown key %1 in [%2]; a slot "
                                                             "takes %3.")
                                                  .arg(key, s.name, slotsFileKeyNames(where)));
        }
        // The rule gets a pointer into the sections list, good only until the next header appends
        // to it; that is why it is set anew for each key.
        reading.slot = s.isStation ? nullptr : &s.slot;
        reading.line = lineNo;
        // Only the first '=' divides the line, so a value may hold more:
        // "SerialFromBanner=SN=(.*)" gives "SN=(.*)".
        if (const QString refusal = rule->read(line.mid(eq + 1).trimmed(), reading);
            !refusal.isEmpty()) {
            return fail(lineNo, refusal);
        }
    }

    int problemLine = 0;
    if (const QString problem = checkSerialSource(reading, problemLine); !problem.isEmpty()) {
        return fail(problemLine, problem);
    }
    if (const QString problem = checkRelease(reading, problemLine); !problem.isEmpty()) {
        return fail(problemLine, problem);
    }

    // Whole-file rules, reported at the slot's section line.
    QList<SlotConfig> seen;
    for (const Section& s : sections) {
        if (s.isStation) {
            continue;
        }
        seen.append(s.slot);
        // Checking the list as it grows finds the section that brings in the clash: if [Slot1] and
        // [Slot3] share a device, the check first fails with [Slot3] added, and its line is
        // reported.
        const QString problem = checkSlots(seen);
        if (!problem.isEmpty()) {
            return fail(s.line, problem);
        }
    }
    reading.station.slotList = seen;
    config = reading.station;
    return {};
}

SlotsFileResult readSlotsFile(const QString& path, StationConfig& config) {
    QFile file(path);
    const QFileInfo info(path);
    if (!info.exists()) {
        return {QStringLiteral("The slots file %1 does not exist.").arg(path)};
    }
    // The size is tested before the file is opened, so an oversized one is refused without being
    // read.
    if (!info.isFile() || info.size() > kMaxFileSize) {
        return {QStringLiteral("%1 is not a slots file (not a regular file of at most 1 MiB).")
                    .arg(path)};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return {
            QStringLiteral("The slots file %1 cannot be read (%2).").arg(path, file.errorString())};
    }
    const SlotsFileResult result = parseSlotsText(file.read(kMaxFileSize + 1), path, config);
    if (result.error.isEmpty()) {
        config.slotsFile = path;
    }
    return result;
}

// Sections are numbered by position in the list, whatever their numbers were in the file, and
// comments are not carried over.
QByteArray slotsFileText(const StationConfig& config) {
    QByteArray text = "[Station]\n" + slotsFileSectionText(KeySection::Station, config);
    for (qsizetype i = 0; i < config.slotList.size(); ++i) {
        text += "\n[Slot" + QByteArray::number(i + 1) + "]\n" +
                slotsFileSectionText(KeySection::Slot, config, &config.slotList.at(i));
    }
    return text;
}

QString writeSlotsFile(const QString& path, const StationConfig& config) {
    return replaceSlotsFile(path, slotsFileText(config));
}

QString replaceSlotsFile(const QString& path, const QByteArray& text) {
    // An existing file keeps its mode, and its owner where the station may give it.
    struct stat existing {};
    // A failed stat, as for a file that does not exist yet, passes null: there are no attributes
    // to keep.
    const bool exists = ::stat(QFile::encodeName(path).constData(), &existing) == 0;
    AtomicWrite written = replaceFileAtomically(path, text, exists ? &existing : nullptr);
    // The second try passes no attributes, so a save does not depend on the right to give the file
    // its former owner.
    if (written.status == AtomicWrite::OwnerNotKept) {
        written = replaceFileAtomically(path, text);
    }
    if (written.status != AtomicWrite::Done) {
        return QStringLiteral("The slots file %1 cannot be written (%2).")
            .arg(path, QString::fromLocal8Bit(std::strerror(written.error)));
    }
    return {};
}

} // namespace tqx::station
