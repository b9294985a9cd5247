/*
 * Changes the firmware and the set of slots in an existing slots file's text while keeping its
 * comments and order. editSlotsText parses the text, indexes its lines and sections, marks what
 * goes, builds the new text and parses that again before handing it out; saveSlotsFile reads the
 * file and replaces it if the text changed. Slots are matched by name alone: a section whose name
 * is still wanted stays as it stands, the others are dropped, and new names are appended.
 */
#include "config/slots_file_edit.h"

#include "config/slots_file.h"
#include "config/slots_file_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace tqx::station {

namespace {

constexpr qint64 kMaxFileSize = 1 << 20;

// Indexes stay valid through the whole edit, because lines are changed in place or marked as
// dropped, not removed from the list.
struct Line {
    QByteArray raw;    // without its line end
    int section = -1;  // index into the sections, or -1 above the first
    QString key;       // lower-cased, or empty for a header, a comment or a blank line
    qsizetype eq = -1; // where the '=' is in raw
};

struct Section {
    int header = 0; // its line
    bool isStation = false;
    int number = 0; // of [SlotN]
    QString slotName;
};

bool isCommentOrBlank(const QByteArray& raw) {
    const QByteArray t = raw.trimmed();
    return t.isEmpty() || t.startsWith(';') || t.startsWith('#');
}

// Relative to the file's folder when the file lies under it, as an engineer would write it.
QString pathToWrite(const QString& fileName, const QString& path) {
    // For /etc/tqx/slots.ini, /etc/tqx/fw/a.hex becomes "fw/a.hex", while /srv/a.hex would need
    // "../" and is written in full.
    const QDir folder = QFileInfo(fileName).absoluteDir();
    const QString relative = folder.relativeFilePath(path);
    return relative.startsWith(QStringLiteral("../")) || QDir::isAbsolutePath(relative)
               ? QDir::cleanPath(path)
               : relative;
}

} // namespace

SlotsFileEdit editSlotsText(const QByteArray& text, const QString& name,
                            const std::optional<QString>& firmware,
                            const QList<SlotConfig>& slotList) {
    // The scan below checks little itself: it relies on this parse having refused malformed
    // headers, unknown sections and repeated keys.
    StationConfig was;
    if (const SlotsFileResult read = parseSlotsText(text, name, was); !read.error.isEmpty()) {
        return {{},
                QStringLiteral("The slots file cannot be read back, so it is left as it is: "
                               "%1")
                    .arg(read.error)};
    }
    if (was.locked) {
        return {{},
                QStringLiteral("The slots file %1 says Locked=true, so the station never "
                               "writes it; the change holds until the station is closed.")
                    .arg(name)};
    }

    // One CRLF anywhere makes every line end CRLF, since lines are stored without their end and
    // written with this one.
    const QByteArray eol = text.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    QList<Line> lines;
    QList<Section> sections;
    for (QByteArray raw : text.split('\n')) {
        if (raw.endsWith('\r')) {
            raw.chop(1);
        }
        Line line{raw, int(sections.size()) - 1, {}, -1};
        const QString trimmed = QString::fromUtf8(raw).trimmed();
        if (trimmed.startsWith(u'[')) {
            Section s;
            s.header = int(lines.size());
            const QString sectionName = trimmed.mid(1, trimmed.size() - 2).trimmed();
            s.isStation = sectionName.compare(u"Station", Qt::CaseInsensitive) == 0;
            // The parse has made sure that a number follows "Slot", so [Slot12] gives 12.
            s.number = s.isStation ? 0 : int(sectionName.mid(4).toUInt());
            s.slotName = sectionName;
            sections.append(s);
            line.section = int(sections.size()) - 1;
        } else if (!isCommentOrBlank(raw) && raw.contains('=')) {
            line.eq = raw.indexOf('=');
            line.key = QString::fromUtf8(raw.left(line.eq)).trimmed().toLower();
            if (line.key == u"name" && line.section >= 0 && !sections[line.section].isStation) {
                sections[line.section].slotName = QString::fromUtf8(raw.mid(line.eq + 1)).trimmed();
            }
        }
        lines.append(line);
    }
    // A file that ends with a line end splits into one empty piece more.
    const bool endsWithEol = text.isEmpty() || text.endsWith('\n');
    if (endsWithEol && !lines.isEmpty()) {
        lines.removeLast();
    }

    QList<bool> dropped(lines.size(), false);
    QList<QByteArray> added; // lines to put after the line of the same index in `insertAfter`
    // -1 matches no line, so nothing is inserted; -2 puts the lines ahead of the whole file.
    int insertAfter = -1;

    // No value means the firmware is not to be touched. Comparing cleaned paths keeps "fw/./a.hex"
    // and "fw/a.hex" from counting as a change.
    if (firmware && QDir::cleanPath(*firmware) != QDir::cleanPath(was.firmware)) {
        const QByteArray value = pathToWrite(name, *firmware).toUtf8();
        bool replaced = false;
        for (Line& line : lines) {
            if (line.section >= 0 && sections[line.section].isStation && line.key == u"firmware") {
                // Everything up to the '=' stays, so the key keeps its indentation and spelling: "
                // Firmware = old.hex" becomes "  Firmware =new.hex".
                line.raw = line.raw.left(line.eq + 1) + value;
                replaced = true;
            }
        }
        if (!replaced) {
            const auto station = std::find_if(sections.cbegin(), sections.cend(),
                                              [](const Section& s) { return s.isStation; });
            if (station != sections.cend()) {
                insertAfter = station->header;
                added << "Firmware=" + value;
            } else {
                insertAfter = -2; // before everything
                added << "[Station]"
                      << "Firmware=" + value << QByteArray();
            }
        }
    }

    QSet<QString> wanted;
    for (const SlotConfig& s : slotList) {
        wanted.insert(s.name);
    }
    QSet<QString> inFile;
    int lastNumber = 0;
    for (qsizetype i = 0; i < sections.size(); ++i) {
        const Section& s = sections.at(i);
        if (s.isStation) {
            continue;
        }
        inFile.insert(s.slotName);
        // Dropped sections count too, so a new slot does not reuse a number found in the file:
        // with [Slot1] and [Slot4] there, the next is [Slot5] even if [Slot4] goes.
        lastNumber = qMax(lastNumber, s.number);
        if (wanted.contains(s.slotName)) {
            continue;
        }
        // The section goes, with the blank lines after it; comments just above the next
        // section are that section's and stay.
        const int end = i + 1 < sections.size() ? sections.at(i + 1).header : int(lines.size());
        int last = end - 1;
        int firstComment = end;
        // Walks back from the next header to the last key. With the header at index 10, keys at 11
        // and 12, a blank at 13, a comment at 14 and the next header at 15, 10 to 13 go and 14
        // stays. The last section has no successor to own its comments, so it goes to the end of
        // the file.
        while (i + 1 < sections.size() && last > s.header && isCommentOrBlank(lines[last].raw)) {
            if (!lines[last].raw.trimmed().isEmpty()) {
                firstComment = last;
            }
            --last;
        }
        last = firstComment - 1;
        for (int l = s.header; l <= last; ++l) {
            dropped[l] = true;
        }
    }

    QByteArray out;
    const auto put = [&out, &eol](const QByteArray& raw) { out += raw + eol; };
    if (insertAfter == -2) {
        for (const QByteArray& raw : std::as_const(added)) {
            put(raw);
        }
    }
    for (qsizetype l = 0; l < lines.size(); ++l) {
        if (!dropped[l]) {
            put(lines[l].raw);
        }
        if (l == insertAfter) {
            for (const QByteArray& raw : std::as_const(added)) {
                put(raw);
            }
        }
    }
    // Without this, a file lacking a final line end would gain one and look changed to
    // saveSlotsFile.
    if (!endsWithEol && out.endsWith(eol) && !text.isEmpty()) {
        out.chop(eol.size());
    }
    for (const SlotConfig& s : slotList) {
        if (inFile.contains(s.name)) {
            continue;
        }
        if (!out.isEmpty() && !out.endsWith('\n')) {
            out += eol;
        }
        // The path is shortened in a copy; the caller's list keeps the full one.
        SlotConfig written = s;
        written.device = pathToWrite(name, s.device);
        out += eol + "[Slot" + QByteArray::number(++lastNumber) + "]" + eol +
               slotsFileSectionText(KeySection::Slot, {}, &written).replace("\n", eol);
    }

    // Catches what the edit itself may cause, such as a new slot on a device that a kept section
    // already names. The error then comes back without any text, so nothing is written.
    StationConfig back;
    if (const SlotsFileResult read = parseSlotsText(out, name, back); !read.error.isEmpty()) {
        return {{},
                QStringLiteral("The change cannot be put into the slots file: %1").arg(read.error)};
    }
    return {out, {}};
}

QString saveSlotsFile(const QString& path, const std::optional<QString>& firmware,
                      const QList<SlotConfig>& slotList) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("The slots file %1 cannot be read (%2), so the change holds only "
                              "until the station is closed.")
            .arg(path, file.errorString());
    }
    // One byte past the limit is enough to tell that the file is too large without reading the
    // rest.
    const QByteArray text = file.read(kMaxFileSize + 1);
    file.close();
    if (text.size() > kMaxFileSize) {
        return QStringLiteral("%1 is larger than a slots file can be (1 MiB); it is left as it "
                              "is.")
            .arg(path);
    }
    const SlotsFileEdit edit = editSlotsText(text, path, firmware, slotList);
    if (!edit.error.isEmpty()) {
        return edit.error;
    }
    // An empty answer means saved or nothing to change; in the latter case the file is not touched
    // at all.
    return edit.text == text ? QString() : replaceSlotsFile(path, edit.text);
}

} // namespace tqx::station
