// The firmware file check: a table of small files (good ones in every format and line end,
// damaged ones of every kind), each read whole and in odd pieces, and the file entry point.
#include "firmware/address_ranges.h"
#include "firmware/file_error.h"
#include "firmware/firmware_check.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <cctype>
#include <sys/stat.h>

using namespace tqx;

namespace {

// Records built here independently of the checker, so that a fixture's checksum is right
// unless the row breaks it on purpose.
QByteArray srec(int type, quint32 address, const QByteArray& data, int addressBytes) {
    QByteArray body;
    // The address goes in with its high byte first. The width has to suit the type: 2 bytes for S1
    // and S9, 3 for S2 and S8, 4 for S3 and S7; higher bits are dropped.
    for (int i = addressBytes - 1; i >= 0; --i) {
        body.append(char((address >> (8 * i)) & 0xFF));
    }
    body += data;
    // The count covers address, data and the checksum byte, hence the 1. It is written as a single
    // byte, so address and data together may have 254 at most.
    const int count = int(body.size()) + 1;
    int sum = count;
    for (char c : body) {
        // Where char is signed, bytes from 0x80 up would be subtracted without the cast.
        sum += static_cast<unsigned char>(c);
    }
    // The checksum is the complement of the sum's low byte. An S9 for 0x1000 sums 03 + 10 + 00 =
    // 13, the complement is EC, and the record reads S9031000EC.
    return "S" + QByteArray::number(type) + QByteArray(1, char(count)).toHex().toUpper() +
           body.toHex().toUpper() + QByteArray(1, char(~sum & 0xFF)).toHex().toUpper();
}

QByteArray ihex(int type, quint16 address, const QByteArray& data) {
    QByteArray body;
    // This count covers the data alone, unlike an S-record's, and has to fit one byte.
    body.append(char(data.size()));
    body.append(char(address >> 8));
    body.append(char(address & 0xFF));
    body.append(char(type));
    body += data;
    int sum = 0;
    for (char c : body) {
        sum += static_cast<unsigned char>(c);
    }
    // The checksum is the negated sum, so that all bytes of a record add up to 0 in the low byte.
    // The end record sums to 01 and gets FF: :00000001FF.
    return ":" + body.toHex().toUpper() + QByteArray(1, char(-sum & 0xFF)).toHex().toUpper();
}

// A pattern that depends on the seed, so records with different seeds hold different data:
// bytes(3, 1) is 01 26 4B.
QByteArray bytes(int n, int seed) {
    QByteArray b;
    for (int i = 0; i < n; ++i) {
        b.append(char((i * 37 + seed) & 0xFF));
    }
    return b;
}

// The last line gets an end too; rows that need a file without one add their last line by hand.
QByteArray joined(const QList<QByteArray>& lines, const QByteArray& end = "\r\n") {
    QByteArray out;
    for (const QByteArray& l : lines) {
        out += l + end;
    }
    return out;
}

// Data run from 0x1000 to 0x1027 without a gap, 16 + 16 + 8 = 40 bytes. The S5 record's address
// field holds the number of data records, 3. Rows swap lines by index, and index i is line i + 1
// in the messages.
QList<QByteArray> goodS19Lines() {
    return {srec(0, 0, "HDR", 2),
            srec(1, 0x1000, bytes(16, 1), 2),
            srec(1, 0x1010, bytes(16, 2), 2),
            srec(1, 0x1020, bytes(8, 3), 2),
            srec(5, 3, {}, 2),
            srec(9, 0x1000, {}, 2)};
}

// Reads `data` in pieces of at most `piece` bytes.
FirmwareCheck checkInPieces(const QByteArray& data, qint64 piece) {
    qsizetype pos = 0;
    return checkFirmware([&](char* buf, qint64 max) {
        // The checker's room, the piece and what is left each limit a read. So the checker gets
        // fewer bytes than it asked for long before the end, and only 0 may count as the end.
        const qint64 n = qMin<qint64>(qMin(max, piece), data.size() - pos);
        memcpy(buf, data.constData() + pos, size_t(n));
        pos += n;
        return n;
    });
}

QStringList messages(const FirmwareCheck& check) {
    QStringList out;
    for (const FirmwareProblem& p : check.problems) {
        out << p.message();
    }
    return out;
}

} // namespace

// Each _data slot fills the table for its partner. Most tests feed bytes from memory through
// checkInPieces, the digit test calls the record parser directly, and only the last one goes
// through real files.
class FirmwareCheckTest : public QObject {
    Q_OBJECT
private slots:
    void problems_data();
    void problems();
    void summaries_data();
    void summaries();
    void problemsAreKeptBounded();
    void hexDigitsInEveryColumn();
    void manyFullBlocks();
    void readErrorWhileHashing();
    void addressRangesOutOfOrder();
    void fileEntryPoint();
};

void FirmwareCheckTest::problems_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected"); // every problem's message, in order

    const QList<QByteArray> good = goodS19Lines();
    // Swaps one line of the good file and leaves the rest as it is, so any message must come from
    // that line or from its effect on the others.
    auto with = [&](int index, const QByteArray& line) {
        QList<QByteArray> l = good;
        l[index] = line;
        return joined(l);
    };
    QByteArray badSum = good[2];
    badSum.chop(2);
    badSum += "3A";
    // The right sum is 54: count 19, address bytes 16 + 16 and data adding up to 120 in the low
    // byte make 171, or AB, whose complement is 54.
    const QByteArray rightSum = good[2].right(2);

    QTest::newRow("good S19") << joined(good) << QStringList{};
    QTest::newRow("good S19, LF only") << joined(good, "\n") << QStringList{};
    QTest::newRow("good S19, CR only") << joined(good, "\r") << QStringList{};
    QTest::newRow("mixed line ends")
        << QByteArray(good[0] + "\r\n" + good[1] + "\n" + good[2] + "\r" + good[3] + "\r\n" +
                      good[4] + "\n" + good[5])
        << QStringList{};
    // After the end record, empty lines and a Ctrl-Z with only more of its kind behind it are no
    // fault.
    QTest::newRow("empty lines and Ctrl-Z padding after the end")
        << joined(good) + "\r\n\r\n\x1a\x1a\x1a" << QStringList{};
    QTest::newRow("bad checksum")
        << with(2, badSum)
        << QStringList{"line 3: checksum is 3A, the record's bytes add up to " + rightSum};
    QByteArray badDigit = good[1];
    // Index 10 is column 11, the first digit of the second data byte, after "S1", two count
    // digits, four address digits and two data digits.
    badDigit[10] = 'G';
    QTest::newRow("bad hex digit")
        << with(1, badDigit) << QStringList{"line 2: \"G\" at column 11 is not a hex digit"};
    QByteArray longCount = good[3];
    longCount.replace(2, 2, "0D"); // 8 data bytes + 2 address + checksum = 0B
    // The changed count would upset the checksum as well, yet one message is expected: a record is
    // reported for its first fault only.
    QTest::newRow("count disagrees with length")
        << with(3, longCount)
        << QStringList{"line 4: byte count is 0D (13 bytes), the record has 11 bytes after it"};
    // The good line has 2 + 4 + 16 + 2 = 24 digits after "S1"; the added one makes 25.
    QTest::newRow("odd number of digits")
        << with(3, good[3] + "0")
        << QStringList{"line 4: 25 hex digits after \"S1\", a record has an even number"};
    // Count and checksum are right for this record (the complement of 03 is FC), so the type is
    // all there is to report.
    QTest::newRow("S4 is no type")
        << with(0, "S4030000FC")
        << QStringList{"line 1: record type S4 is not one of the S-record types S0-S3, S5-S9"};
    // The ten characters are "S1", two for the count, four for the address and two for the
    // checksum. The S5 record still says 3 and is not reported, so a damaged data record brings no
    // second message there.
    QTest::newRow("too short") << with(3, "S1")
                               << QStringList{"line 4: 2 characters, an S1 record has at least 10"};
    QTest::newRow("wrong start character in the middle")
        << with(2, ":" + good[2].mid(1))
        << QStringList{"line 3: starts with \":\", an S-record starts with \"S\""};
    // The helper works out count and checksum for the two extra bytes, so the record is sound in
    // itself and wrong only for its type.
    QTest::newRow("termination with data")
        << with(5, srec(9, 0, "XY", 2))
        << QStringList{"line 6: byte count is 05, an S9 record has 03"};
    // Only the three S1 records count as data records; the S0 header does not.
    QTest::newRow("record count wrong")
        << with(4, srec(5, 2, {}, 2))
        << QStringList{"line 5: S5 record counts 2 data records, 3 come before it"};
    // What is missing has no line of its own, so the last line of the file is named.
    QTest::newRow("missing termination")
        << joined(good.mid(0, 5))
        << QStringList{"line 5: the file ends without an end record (S7, S8 or S9)"};
    QTest::newRow("data after the termination")
        << joined(good) + "\r\n" + good[1] + "\r\n" + good[2] + "\r\n"
        << QStringList{
               "line 8: text after the end record on line 6, only empty lines may follow it"};
    QTest::newRow("over-long line")
        << with(1, "S1" + QByteArray(4000, '0'))
        << QStringList{"line 2: longer than 3071 bytes, the most a line can have"};
    // The limit itself is still allowed. The x's belong to neither format, so no record check adds
    // a message.
    QTest::newRow("a line of 3071 bytes is not too long")
        << QByteArray(QByteArray(3071, 'x') + "\r\n") << QStringList{};
    // Five characters stay in front, so the first NUL is in column 6, and the other two are only
    // counted.
    QTest::newRow("NUL bytes") << with(2, good[2].left(5) + QByteArray(3, '\0') + good[2].mid(5))
                               << QStringList{"line 3: control byte 00 (NUL) at column 6 and 2 "
                                              "more, a text file has none"};
    QTest::newRow("overlap")
        << with(3, srec(1, 0x1018, bytes(16, 3), 2))
        << QStringList{"line 4: data for 0x1018-0x1027 overlap 0x1018-0x101F, written before"};
    QTest::newRow("text after a Ctrl-Z")
        << QByteArray(good[0] + "\r\n" + good[1] + "\x1a" + "rest\r\n" + good[5] + "\r\n")
        << QStringList{"line 2: the file ends without an end record (S7, S8 or S9)",
                       "line 2: a Ctrl-Z ends the file for loading, " +
                           QString::number(6 + good[5].size() + 2) +
                           " bytes after it would not be sent"};
    // One stray line does not hide the format: the records after it still make this an S-record
    // file, and the line is reported against that.
    QTest::newRow("a stray line before the first record")
        << QByteArray("garbage\r\n" + joined(good))
        << QStringList{"line 1: not an S-record, the file's records start with \"S\""};
    // No lines at all: the load refuses such a file itself.
    QTest::newRow("empty file") << QByteArray() << QStringList{};
    QTest::newRow("a Ctrl-Z first") << QByteArray("\x1a\r\nS1") << QStringList{};
    // The last line begins like a record but does not turn the file into an S-record file, so only
    // the control byte is reported.
    QTest::newRow("plain text: only the checks for every file")
        << QByteArray(
               "hello\r\nworld\x07\r\n\r\nthird\r\nfourth\r\nfifth\r\nsixth\r\nS1 not a record\r\n")
        << QStringList{"line 2: control byte 07 (BEL) at column 6, a text file has none"};

    // The type 04 record sets the upper half of the address to 0001, so the two data records lie
    // at 0x10000-0x1000F and 0x10010-0x1001F. The type 05 record gives the start address and type
    // 01 ends the file.
    const QList<QByteArray> hex = {ihex(4, 0, QByteArray("\x00\x01", 2)),
                                   ihex(0, 0x0000, bytes(16, 1)), ihex(0, 0x0010, bytes(16, 2)),
                                   ihex(5, 0, QByteArray("\x00\x01\x00\x00", 4)), ihex(1, 0, {})};
    auto hexWith = [&](int index, const QByteArray& line) {
        QList<QByteArray> l = hex;
        l[index] = line;
        return joined(l);
    };
    QTest::newRow("good HEX") << joined(hex) << QStringList{};
    QTest::newRow("HEX type 07")
        << hexWith(1, ihex(7, 0, bytes(4, 1)))
        << QStringList{"line 2: record type 07 is not one of the Intel HEX types 00-05"};
    QByteArray hexSum = hex[2];
    hexSum.chop(2);
    // The right sum is 68: 16 + 16 + 120 is 152, or 98, and its negative in one byte is 68.
    hexSum += "00";
    QTest::newRow("HEX bad checksum")
        << hexWith(2, hexSum)
        << QStringList{"line 3: checksum is 00, the record's bytes add up to " +
                       QString::fromLatin1(hex[2].right(2))};
    QByteArray hexCount = hex[1];
    // Hex 11 is 17, one more than the data there. As with S-records, the count is reported and the
    // checksum it upsets is not.
    hexCount.replace(1, 2, "11");
    QTest::newRow("HEX count disagrees")
        << hexWith(1, hexCount)
        << QStringList{"line 2: byte count is 11 (17 data bytes), the record has 16"};
    QTest::newRow("HEX end record with data")
        << hexWith(4, ihex(1, 0, "A"))
        << QStringList{"line 5: byte count is 01, a type 01 record has 00"};
    QTest::newRow("HEX missing end")
        << joined(hex.mid(0, 4))
        << QStringList{"line 4: the file ends without an end-of-file record (type 01)"};
    QTest::newRow("HEX linear addresses run on past 64 KiB")
        << joined({hex[0], hex[1], ihex(4, 0, QByteArray("\x00\x00", 2)),
                   ihex(0, 0xFFF8, bytes(16, 4)), ihex(4, 0, QByteArray("\x00\x01", 2)),
                   ihex(0, 0x0008, bytes(4, 5)), hex[4]})
        << QStringList{"line 4: data for 0xFFF8-0x10007 overlap 0x10000-0x10007, written before",
                       "line 6: data for 0x10008-0x1000B overlap 0x10008-0x1000B, written before"};
    QTest::newRow("HEX segment wraps at 64 KiB")
        << joined({ihex(2, 0, QByteArray("\x10\x00", 2)), ihex(0, 0x0000, bytes(4, 1)),
                   ihex(0, 0xFFFE, bytes(4, 2)), hex[4]})
        << QStringList{"line 3: data for 0x10000-0x10001 overlap 0x10000-0x10001, written before"};
}

void FirmwareCheckTest::problems() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    // The first size gives each file in as few reads as the checker allows, 1 splits everything
    // that can be split, and 7 puts the borders in odd places. The messages must not depend on it.
    for (qint64 piece : {qint64(1 << 20), qint64(1), qint64(7)}) {
        const FirmwareCheck check = checkInPieces(file, piece);
        QCOMPARE(messages(check).join(u'\n'), expected.join(u'\n'));
        QCOMPARE(check.problemCount, expected.size());
        QCOMPARE(check.ok(), expected.isEmpty());
        // Size and hash cover every byte of the file, also those after a Ctrl-Z and those of a
        // damaged record.
        QCOMPARE(check.summary.size, file.size());
        QCOMPARE(check.summary.sha256, QCryptographicHash::hash(file, QCryptographicHash::Sha256));
    }
}

void FirmwareCheckTest::summaries_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("summary"); // without size and hash

    const QList<QByteArray> s19 = goodS19Lines();
    QTest::newRow("S19") << joined(s19)
                         << "S-record, 6 records, 40 data bytes at 0x1000-0x1027, start 0x1000, "
                            "CR LF line ends";
    QTest::newRow("S19, LF only twin") << joined(s19, "\n")
                                       << "S-record, 6 records, 40 data bytes at 0x1000-0x1027, "
                                          "start 0x1000, LF line ends";
    // The last record has no line end and does not make the line ends count as mixed. 0x123456 and
    // 32 bytes end at 0x123475.
    QTest::newRow("S28, last line without an end")
        << QByteArray(joined({srec(0, 0, {}, 2), srec(2, 0x123456, bytes(32, 1), 3)}) +
                      srec(8, 0x123456, {}, 3))
        << "S-record, 3 records, 32 data bytes at 0x123456-0x123475, start 0x123456, CR LF line "
           "ends";
    // These addresses have the top bit of 32 set and must not be taken as negative. The second
    // record begins 0x14, or 20 bytes, after the first, so the two form one range.
    QTest::newRow("S37")
        << joined({srec(3, 0x80000000, bytes(20, 1), 4), srec(3, 0x80000014, bytes(20, 2), 4),
                   srec(7, 0x80000100, {}, 4)},
                  "\r")
        << "S-record, 3 records, 40 data bytes at 0x80000000-0x80000027, start 0x80000100, CR line "
           "ends";
    // Base 0x10000 from the type 04 record plus 0x0100 gives the data address; the start comes
    // from the type 05 record's four bytes.
    QTest::newRow("HEX")
        << joined({ihex(4, 0, QByteArray("\x00\x01", 2)), ihex(0, 0x0100, bytes(16, 1)),
                   ihex(5, 0, QByteArray("\x00\x01\x01\x00", 4)), ihex(1, 0, {})})
        << "Intel HEX, 4 records, 16 data bytes at 0x10100-0x1010F, start 0x10100, CR LF line ends";
    // A file of no known format gets lines in place of records, and mixed ends are given with
    // their counts.
    QTest::newRow("mixed") << QByteArray("a\r\nb\nc\r\n")
                           << "neither S-records nor Intel HEX, 3 lines, mixed (CR LF 2, LF 1) "
                              "line ends";
}

void FirmwareCheckTest::summaries() {
    QFETCH(QByteArray, file);
    QFETCH(QString, summary);
    const FirmwareCheck check = checkInPieces(file, 5);
    // The summary is compared only for files without problems; if one turns up, its message is
    // shown.
    QVERIFY2(check.ok(), qPrintable(messages(check).join('\n')));
    const QString text = summaryText(check.summary);
    QCOMPARE(text,
             summary +
                 QStringLiteral(", %1 bytes, SHA-256 %2")
                     .arg(file.size())
                     .arg(QString::fromLatin1(
                         QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex())));
}

void FirmwareCheckTest::problemsAreKeptBounded() {
    // Every record has a bad checksum: all are counted, the first hundred kept in order.
    QByteArray file;
    int wrong = 0;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray good = srec(1, quint32(i * 16), bytes(16, i), 2);
        // A record whose right sum happens to be 00 stays good after the swap below, so the bad
        // ones are counted and not taken to be 1000.
        wrong += good.endsWith("00") ? 0 : 1;
        file += good.chopped(2) + "00\r\n";
    }
    // With an end record in place, the missing end does not add a problem to the count.
    file += srec(9, 0, {}, 2) + "\r\n";
    const FirmwareCheck check = checkInPieces(file, 4096);
    // Makes sure that the file holds far more bad records than are kept, or the next checks would
    // prove little.
    QVERIFY(wrong > 900);
    QCOMPARE(check.problemCount, wrong);
    QCOMPARE(check.problems.size(), kKeptFirmwareProblems);
    QVERIFY(check.problems.constFirst().message().contains(": checksum is 00, "));
    QVERIFY(check.problems.constLast().line > check.problems.constFirst().line);
}

// Records of every length up to a few groups of digits decoded at once: the bytes and sums
// are right in either case of letter, and a stray character in any column is the one named.
void FirmwareCheckTest::hexDigitsInEveryColumn() {
    // Next to the digits and letters in the character table, and bytes above ASCII.
    const QByteArray strays("/:@G`g \x80\xff", 9);
    // Length 0 leaves only count, address and checksum. Each further byte moves the record's end
    // by two digits, so it meets each position within a group.
    for (int length = 0; length <= 40; ++length) {
        const QByteArray data = bytes(length, length);
        for (FirmwareFormat format : {FirmwareFormat::SRecord, FirmwareFormat::IntelHex}) {
            const bool s = format == FirmwareFormat::SRecord;
            const QByteArray upper = s ? srec(1, 0xA5C3, data, 2) : ihex(0, 0xA5C3, data);
            QByteArray mixed = upper;
            // Every third character is lowered, from index 1 on. Byte pairs begin at fixed places,
            // so the step of 3 hits high and low digits in turn; ciphers stay as they are.
            for (qsizetype i = 1; i < mixed.size(); i += 3) {
                mixed[i] = char(std::tolower(static_cast<unsigned char>(mixed[i])));
            }
            for (const QByteArray& line : {upper, mixed}) {
                const FirmwareRecord r = parseRecord(line, format);
                QVERIFY2(r.ok(), line.constData());
                QCOMPARE(r.address, 0xA5C3u);
                // The data must come without the address before them and the checksum after them.
                QCOMPARE(QByteArray(reinterpret_cast<const char*>(r.data()), r.dataLength), data);
            }
            // The stray goes into each column that has to hold a hex digit: after "S1" in an
            // S-record, after ":" in Intel HEX.
            for (qsizetype column = s ? 2 : 1; column < upper.size(); ++column) {
                for (char stray : strays) {
                    QByteArray line = upper;
                    line[column] = stray;
                    const FirmwareRecord r = parseRecord(line, format);
                    // The stray is named even where it spoils the count or the checksum, so digits
                    // are judged before either is compared. The column is counted from 1, hence
                    // the added 1.
                    QCOMPARE(r.fault, RecordFault::NotHex);
                    QCOMPARE(r.column, column + 1);
                    QCOMPARE(r.found, stray);
                }
            }
            // A wrong sum, wherever the decoding split the record.
            QByteArray wrong = upper;
            // Only the last digit changes, and always to a different one, so every digit is still
            // valid and the count still right.
            wrong[wrong.size() - 1] = wrong.back() == '0' ? '1' : '0';
            QCOMPARE(parseRecord(wrong, format).fault, RecordFault::Checksum);
        }
    }
}

namespace {

// A good S-record file of about `size` bytes.
QByteArray largeS19(int size) {
    QList<QByteArray> lines{srec(0, 0, "HDR", 2)};
    quint32 address = 0;
    // A record of 32 bytes takes 76 characters and a CR LF, 78 in all, so dividing by 80 comes
    // near the size asked for. At 1 MiB that is 13107 records reaching beyond 64 KiB of addresses,
    // which is why they are S2 with three address bytes.
    for (int n = 0; n < size / 80; ++n, address += 32) {
        lines << srec(2, address, bytes(32, n), 3);
    }
    lines << srec(8, 0, {}, 3);
    return joined(lines);
}

} // namespace

// A file many blocks long, read in whole blocks and in pieces that straddle them: the hash is
// of every byte, in order, while the hash runs beside the check.
void FirmwareCheckTest::manyFullBlocks() {
    const QByteArray file = largeS19(1 << 20);
    const QByteArray sha = QCryptographicHash::hash(file, QCryptographicHash::Sha256);
    // The two odd sizes are no multiples of a power of two, so their borders drift through the
    // checker's blocks.
    for (qint64 piece : {qint64(1 << 20), qint64(100003), qint64(4099)}) {
        const FirmwareCheck check = checkInPieces(file, piece);
        QVERIFY2(check.ok(), qPrintable(messages(check).join('\n')));
        QCOMPARE(check.summary.size, file.size());
        QCOMPARE(check.summary.sha256, sha);
        // Every record here, header and end included, closes with one CR LF, so the LFs give the
        // number of records.
        QCOMPARE(check.summary.records, file.count('\n'));
    }
}

// A read that fails after the hash has begun on its own thread ends the check with the error;
// nothing waits for ever and nothing is left running.
void FirmwareCheckTest::readErrorWhileHashing() {
    const QByteArray file = largeS19(1 << 20);
    // The number of good reads before the failure. The file has to be big enough for the checker
    // to be still reading at the sixth call, or the last case would end without an error.
    for (int failAt : {1, 2, 5}) {
        qsizetype pos = 0;
        int reads = 0;
        const auto read = [&](char* buf, qint64 max) -> qint64 {
            if (reads++ == failAt) {
                throw FileError(EIO);
            }
            const qint64 n = qMin<qint64>(max, file.size() - pos);
            memcpy(buf, file.constData() + pos, size_t(n));
            pos += n;
            return n;
        };
        QVERIFY_THROWS_EXCEPTION(FileError, checkFirmware(read));
        // The failing call is counted too, so this shows that nothing was read after the error.
        QCOMPARE(reads, failAt + 1);
    }
}

// Files written out of order: ranges merge across the gaps they fill, and an overlap names
// the lowest part written before.
void FirmwareCheckTest::addressRangesOutOfOrder() {
    using R = AddressRanges::Range;
    AddressRanges ranges;
    // Both bounds belong to the range. With nothing written there before, add() returns no
    // overlap.
    QCOMPARE(ranges.add(100, 199), std::nullopt);
    QCOMPARE(ranges.add(300, 399), std::nullopt);
    QCOMPARE(ranges.add(0, 49), std::nullopt);
    QCOMPARE(ranges.size(), std::size_t(3));
    // 50 joins on to 0-49, the gap up to 99 is filled, and 100-120 was written before. What
    // remains is 0-199 and 300-399.
    QCOMPARE(ranges.add(50, 120), std::optional<R>(R{100, 120}));
    QCOMPARE(ranges.size(), std::size_t(2)); // 0-199 and 300-399
    // Two older ranges are hit, 150-199 and 300-350, and only the lower part is returned.
    // Everything then merges into 0-399.
    QCOMPARE(ranges.add(150, 350), std::optional<R>(R{150, 199}));
    QCOMPARE(ranges.size(), std::size_t(1));
    QCOMPARE(ranges.add(400, 409), std::nullopt); // adjacent: merged, not overlapping
    QCOMPARE(ranges.add(409, 409), std::optional<R>(R{409, 409}));
    QCOMPARE(ranges.add(500, 599), std::nullopt);
    // 450-460 touches neither 0-409 nor 500-599, so it stays a third range between them.
    QCOMPARE(ranges.add(450, 460), std::nullopt); // before the last range, in a gap
    QCOMPARE(ranges.size(), std::size_t(3));
    // The range ends at the highest number there is, where adding 1 to find a neighbour would wrap
    // to 0. The next call checks that the last address is still known as written.
    QCOMPARE(ranges.add(~quint64(0) - 1, ~quint64(0)), std::nullopt);
    QCOMPARE(ranges.add(~quint64(0), ~quint64(0)), std::optional<R>(R{~quint64(0), ~quint64(0)}));
}

void FirmwareCheckTest::fileEntryPoint() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("fw.s19"));
    const QByteArray content = joined(goodS19Lines());
    {
        // The inner block closes the file, which flushes what was written before the checker opens
        // it by path.
        QFile f(QFile::decodeName(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const FirmwareCheck check = checkFirmwareFile(path);
    QVERIFY(check.ok());
    QCOMPARE(check.summary.records, 6);
    QCOMPARE(check.summary.sha256, QCryptographicHash::hash(content, QCryptographicHash::Sha256));

    // Gives the error's text, or "no error" if nothing was thrown, so a check that wrongly
    // succeeds shows up as a failed comparison.
    auto failure = [](const QByteArray& p) {
        try {
            checkFirmwareFile(p);
        } catch (const FileError& e) {
            return e.message();
        }
        return QStringLiteral("no error");
    };
    QCOMPARE(failure(path + ".missing"), QStringLiteral("File not found"));
    // A directory exists and can be opened for reading on Unix, so it needs its own refusal and
    // cannot count as missing.
    QCOMPARE(failure(QFile::encodeName(dir.path())), dir.path() + " is not a regular file");
    // A FIFO with no writer would block an ordinary open for ever.
    const QByteArray fifo = QFile::encodeName(dir.filePath("fifo"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // The refusal has to come without waiting for a writer; otherwise the test would hang here and
    // not fail.
    QCOMPARE(failure(fifo), QFile::decodeName(fifo) + " is not a regular file");
}

QTEST_GUILESS_MAIN(FirmwareCheckTest)
#include "tst_firmware_check.moc"
