#include "config/slots_file.h"

#include "files/atomic_write.h"
#include "pg_connection.h"
#include "record/unit_serial.h"
#include "settings/baud_rate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <array>
#include <cstring>
#include <sys/stat.h>

namespace tqx::station {

namespace {

constexpr qint64 kMaxFileSize = 1 << 20;

struct Section {
    QString name;
    int line = 0;
    bool isStation = false;
    SlotConfig slot;
    QSet<QString> keys; // lower-cased, to refuse a key given twice
};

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
    if (value.isEmpty() || QDir::isAbsolutePath(value) || value.contains(u"://")) {
        return value;
    }
    return QFileInfo(name).absoluteDir().filePath(value);
}

QString deviceKey(const QString& device) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    return canonical.isEmpty() ? device : canonical;
}

} // namespace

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

SlotsFileResult parseSlotsText(const QByteArray& text, const QString& name, StationConfig& config) {
    StationConfig result = config;
    result.slotList.clear();
    result.trustedKeys.clear();
    QList<Section> sections;
    QSet<QString> sectionNames;
    int serialSourceLine = 0; // where SerialSource and ScanThenPlug were given, if they were
    QString serialSourceValue;
    int scanThenPlugLine = 0;
    const auto fail = [&name](int line, const QString& what) {
        return SlotsFileResult{QStringLiteral("%1, line %2: %3").arg(name).arg(line).arg(what)};
    };

    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const QString line = QString::fromUtf8(lines.at(i)).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) {
                return fail(lineNo, QStringLiteral("a section header must end with \"]\"."));
            }
            Section s;
            s.name = line.mid(1, line.size() - 2).trimmed();
            s.line = lineNo;
            s.isStation = s.name.compare(u"Station", Qt::CaseInsensitive) == 0;
            bool numbered = false;
            if (s.name.startsWith(u"Slot", Qt::CaseInsensitive)) {
                s.name.mid(4).toUInt(&numbered);
            }
            if (!s.isStation && !numbered) {
                return fail(lineNo, QStringLiteral("unknown section [%1]; the file holds "
                                                   "[Station] and [Slot1], [Slot2], ...")
                                        .arg(s.name));
            }
            if (sectionNames.contains(s.name.toLower())) {
                return fail(lineNo, QStringLiteral("section [%1] appears twice.").arg(s.name));
            }
            sectionNames.insert(s.name.toLower());
            s.slot.name = s.name;
            sections.append(s);
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) {
            return fail(lineNo, QStringLiteral("expected KEY=VALUE, found \"%1\".").arg(line));
        }
        if (sections.isEmpty()) {
            return fail(lineNo, QStringLiteral("a key before the first section."));
        }
        Section& s = sections.last();
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        const QString lower = key.toLower();
        if (s.keys.contains(lower) && !(s.isStation && lower == u"trustedkey")) {
            return fail(lineNo, QStringLiteral("%1 is given twice in [%2].").arg(key, s.name));
        }
        s.keys.insert(lower);
        if (s.isStation) {
            if (lower == u"firmware") {
                result.firmware = fromFileFolder(name, value);
            } else if (lower == u"baud") {
                const auto baud = parseBaudRate(value);
                if (!baud) {
                    return fail(lineNo, baudRateRefusal(QStringLiteral("Baud"), value));
                }
                result.baud = *baud;
            } else if (lower == u"log") {
                result.logPath = fromFileFolder(name, value);
            } else if (lower == u"trustedkey") {
                if (value.isEmpty()) {
                    return fail(lineNo, QStringLiteral("TrustedKey needs the path of a public "
                                                       "key file."));
                }
                result.trustedKeys.append(fromFileFolder(name, value));
            } else if (lower == u"database") {
                if (const QString problem = checkConninfo(value); !problem.isEmpty()) {
                    return fail(lineNo, QStringLiteral("Database: %1.").arg(problem));
                }
                result.database = value;
            } else if (lower == u"station") {
                result.stationName = value;
            } else if (lower == u"serialfrombanner") {
                if (const QString problem = bannerSerialPattern(value).problem;
                    !problem.isEmpty()) {
                    return fail(lineNo, QStringLiteral("SerialFromBanner needs a regular "
                                                       "expression that finds the unit's serial "
                                                       "in its banner; this one cannot be used: "
                                                       "%1.")
                                            .arg(problem));
                }
                result.serialFromBanner = value;
            } else if (lower == u"serialsource") {
                const auto word = oneOf(value, {QStringLiteral("scan"), QStringLiteral("banner"),
                                                QStringLiteral("none")});
                if (!word) {
                    return fail(lineNo, QStringLiteral("SerialSource is scan, banner or none, not "
                                                       "\"%1\".")
                                            .arg(value));
                }
                result.serialSource = std::array{SerialSource::Scan, SerialSource::Banner,
                                                 SerialSource::None}[size_t(*word)];
                serialSourceLine = lineNo;
                serialSourceValue = value;
            } else if (lower == u"scanthenplug") {
                const auto flag = parseFlag(value);
                if (!flag) {
                    return fail(
                        lineNo,
                        QStringLiteral("ScanThenPlug is true or false, not \"%1\".").arg(value));
                }
                result.scanThenPlug = *flag;
                scanThenPlugLine = lineNo;
            } else if (lower == u"sound") {
                const auto word = oneOf(value, {QStringLiteral("on"), QStringLiteral("off")});
                if (!word) {
                    return fail(lineNo,
                                QStringLiteral("Sound is on or off, not \"%1\".").arg(value));
                }
                result.sound = *word == 0;
            } else if (lower == u"palette") {
                const auto word = oneOf(value, {QStringLiteral("dark"), QStringLiteral("light")});
                if (!word) {
                    return fail(lineNo,
                                QStringLiteral("Palette is dark or light, not \"%1\".").arg(value));
                }
                result.dark = *word == 0;
            } else if (lower == u"locked") {
                const auto flag = parseFlag(value);
                if (!flag) {
                    return fail(lineNo,
                                QStringLiteral("Locked is true or false, not \"%1\".").arg(value));
                }
                result.locked = *flag;
            } else {
                return fail(lineNo, QStringLiteral("unknown key %1 in [Station]; it takes "
                                                   "Firmware, Baud, Log, TrustedKey, Database, "
                                                   "Station, SerialFromBanner, SerialSource, "
                                                   "ScanThenPlug, Locked, Palette and Sound.")
                                        .arg(key));
            }
            continue;
        }
        if (lower == u"name") {
            if (value.isEmpty()) {
                return fail(lineNo, QStringLiteral("Name is empty."));
            }
            s.slot.name = value;
        } else if (lower == u"device") {
            s.slot.device = fromFileFolder(name, value);
        } else if (lower == u"baud") {
            s.slot.baud = parseBaudRate(value);
            if (!s.slot.baud) {
                return fail(lineNo, baudRateRefusal(QStringLiteral("Baud"), value));
            }
        } else if (lower == u"crstart") {
            const auto flag = parseFlag(value);
            if (!flag) {
                return fail(lineNo, QStringLiteral("CrStart is 1 or 0, not \"%1\".").arg(value));
            }
            s.slot.carriageReturnStart = *flag;
        } else {
            return fail(lineNo, QStringLiteral("unknown key %1 in [%2]; a slot takes Name, "
                                               "Device, Baud and CrStart.")
                                    .arg(key, s.name));
        }
    }

    // The serial's source, reported where it was given. A banner expression alone means the
    // banner is the source.
    if (serialSourceLine == 0 && !result.serialFromBanner.isEmpty()) {
        result.serialSource = SerialSource::Banner;
    }
    if (result.serialSource == SerialSource::Banner && result.serialFromBanner.isEmpty()) {
        return fail(serialSourceLine,
                    QStringLiteral("SerialSource is \"%1\", which needs SerialFromBanner=, the "
                                   "expression that finds the serial in the banner.")
                        .arg(serialSourceValue));
    }
    if (result.serialSource == SerialSource::None && !result.serialFromBanner.isEmpty()) {
        return fail(serialSourceLine, QStringLiteral("SerialSource is \"%1\", but "
                                                     "SerialFromBanner= is set; remove one.")
                                          .arg(serialSourceValue));
    }
    if (result.scanThenPlug && result.serialSource != SerialSource::Scan) {
        return fail(scanThenPlugLine, QStringLiteral("ScanThenPlug is true, which needs "
                                                     "SerialSource=scan."));
    }

    // Whole-file rules, reported at the slot's section line.
    QList<SlotConfig> seen;
    for (const Section& s : sections) {
        if (s.isStation) {
            continue;
        }
        seen.append(s.slot);
        const QString problem = checkSlots(seen);
        if (!problem.isEmpty()) {
            return fail(s.line, problem);
        }
    }
    result.slotList = seen;
    config = result;
    return {};
}

SlotsFileResult readSlotsFile(const QString& path, StationConfig& config) {
    QFile file(path);
    const QFileInfo info(path);
    if (!info.exists()) {
        return {QStringLiteral("The slots file %1 does not exist.").arg(path)};
    }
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

QByteArray slotsFileText(const StationConfig& config) {
    QByteArray text = "[Station]\n";
    if (!config.firmware.isEmpty()) {
        text += "Firmware=" + config.firmware.toUtf8() + '\n';
    }
    text += "Baud=" + QByteArray::number(config.baud) + '\n';
    if (!config.logPath.isEmpty()) {
        text += "Log=" + config.logPath.toUtf8() + '\n';
    }
    for (const QString& key : config.trustedKeys) {
        text += "TrustedKey=" + key.toUtf8() + '\n';
    }
    if (!config.database.isEmpty()) {
        text += "Database=" + config.database.toUtf8() + '\n';
    }
    if (!config.stationName.isEmpty()) {
        text += "Station=" + config.stationName.toUtf8() + '\n';
    }
    if (!config.serialFromBanner.isEmpty()) {
        text += "SerialFromBanner=" + config.serialFromBanner.toUtf8() + '\n';
    }
    if (config.serialSource == SerialSource::Scan) {
        text += "SerialSource=scan\n";
    }
    if (config.scanThenPlug) {
        text += "ScanThenPlug=true\n";
    }
    if (config.locked) {
        text += "Locked=true\n";
    }
    if (config.dark) {
        text += "Palette=dark\n";
    }
    if (!config.sound) {
        text += "Sound=off\n";
    }
    for (qsizetype i = 0; i < config.slotList.size(); ++i) {
        const SlotConfig& s = config.slotList.at(i);
        text += "\n[Slot" + QByteArray::number(i + 1) + "]\n";
        text += "Name=" + s.name.toUtf8() + '\n';
        text += "Device=" + s.device.toUtf8() + '\n';
        if (s.baud) {
            text += "Baud=" + QByteArray::number(*s.baud) + '\n';
        }
        if (s.carriageReturnStart) {
            text += "CrStart=1\n";
        }
    }
    return text;
}

QString writeSlotsFile(const QString& path, const StationConfig& config) {
    return replaceSlotsFile(path, slotsFileText(config));
}

QString replaceSlotsFile(const QString& path, const QByteArray& text) {
    // An existing file keeps its mode, and its owner where the station may give it.
    struct stat existing {};
    const bool exists = ::stat(QFile::encodeName(path).constData(), &existing) == 0;
    AtomicWrite written = replaceFileAtomically(path, text, exists ? &existing : nullptr);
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
