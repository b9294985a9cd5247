// The trace: the file's text as a table, the ring's wrap, and writing the file from an open port.
#include "pty_peer.h"
#include "serial_port.h"
#include "serial_trace.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tqx;

namespace {

// Builds the form in which the trace keeps its bytes: two for each entry, first the direction and
// then the byte. A 'T' run of "ab" becomes "TaTb".
QByteArray entries(const QList<QPair<char, QByteArray>>& runs) {
    QByteArray out;
    for (const auto& [direction, bytes] : runs) {
        for (char b : bytes) {
            out.append(direction);
            out.append(b);
        }
    }
    return out;
}

// A file that cannot be opened gives a marker text, so it is not mistaken for an empty one.
QByteArray fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class SerialTraceTest : public QObject {
    Q_OBJECT

private slots:
    void format_data() {
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<QByteArray>("text");
        // Lines hold at most 78 characters. These two lengths leave room for exactly one plain
        // character, or exactly one bracketed item of four.
        const QByteArray p77(77, 'a');
        const QByteArray p74(74, 'b');
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("load command and answer")
            << entries({{'T', "l\r"}, {'R', "OK\r\n"}})
            << QByteArray("Transmit: \r\nl[0D]\r\n\r\nReceive: \r\nOK[0D][0A]");
        // The length is given because the text contains a zero byte, at which a plain literal
        // would end. Only the characters from "!" to "~" stand as themselves, so a blank is
        // bracketed too.
        QTest::newRow("blank, edges of the printable range and high bytes")
            << entries({{'R', QByteArray(" !~\x7F\xFF\x00", 6)}})
            << QByteArray("Receive: \r\n[20]!~[7F][FF][00]");
        QTest::newRow("77 characters take one more plain character")
            << entries({{'T', p77 + "cd"}}) << "Transmit: \r\n" + p77 + "c\r\nd";
        // 77 and the four characters of [0D] would make 81. An item is not split, so it moves to
        // the next line whole.
        QTest::newRow("77 characters do not take a bracketed item")
            << entries({{'T', p77 + "\r"}}) << "Transmit: \r\n" + p77 + "\r\n[0D]";
        // 74 and 4 make exactly 78, which still fits. The "x" then has to start a new line.
        QTest::newRow("74 characters take a bracketed item, reaching 78")
            << entries({{'T', p74 + "\r" + "x"}}) << "Transmit: \r\n" + p74 + "[0D]\r\nx";
        QTest::newRow("width restarts in every section")
            << entries({{'T', p77}, {'R', "yz"}, {'T', "\n"}})
            << "Transmit: \r\n" + p77 + "\r\n\r\nReceive: \r\nyz\r\n\r\nTransmit: \r\n[0A]";
        // Nineteen items take 76 characters and a twentieth would make 80.
        QTest::newRow("twenty brackets fill no more than 78")
            << entries({{'R', QByteArray(20, ' ')}})
            << "Receive: \r\n" + QByteArray("[20]").repeated(19) + "\r\n[20]";
        // A newline ends each note. Notes that follow one another stand on successive lines, while
        // a blank line separates them from the traffic on either side.
        QTest::newRow("notes stand apart from the sections")
            << entries({{'N', "Connected to 127.0.0.1:7000.\n"},
                        {'T', "l\r"},
                        {'N', "one\n"},
                        {'N', "two\n"},
                        {'R', "ok"}})
            << QByteArray("Note: Connected to 127.0.0.1:7000.\r\n\r\nTransmit: \r\nl[0D]\r\n\r\n"
                          "Note: one\r\nNote: two\r\n\r\nReceive: \r\nok");
        const QByteArray words = QByteArray("word ").repeated(15) + "end";
        // "Note: " takes 6 characters and fourteen words with their blanks 69, which makes 75.
        // Another word would reach 80, so the line breaks there and continues below the note's
        // text.
        QTest::newRow("a long note folds at blanks, indented")
            << entries({{'N', words + "\n"}})
            << "Note: " + QByteArray("word ").repeated(13) + "word\r\n      word end";
        // There is no blank to fold at, so the word is cut where the line is full: 6 and 72 make
        // 78, and the other 8 characters follow indented.
        QTest::newRow("a word longer than a line is cut")
            << entries({{'N', QByteArray(80, 'w') + "\n"}})
            << "Note: " + QByteArray(72, 'w') + "\r\n      " + QByteArray(8, 'w');
        // The literal is written in two pieces because "b" is also a hex digit and would otherwise
        // be read as part of the escape.
        QTest::newRow("control bytes in a note are bracketed") << entries({{'N', "a\x01"
                                                                                 "b\n"}})
                                                               << QByteArray("Note: a[01]b");
    }

    void format() {
        QFETCH(QByteArray, entries);
        QFETCH(QByteArray, text);
        QCOMPARE(formatTrace(entries), text);
    }

    void ringKeepsTheNewestEntries() {
        TraceRing ring;
        ring.reset(50000);
        QVERIFY(ring.isEmpty());
        QByteArray sent(30000, 's');
        // The very first byte is marked so that its loss can be seen: the oldest entry kept must
        // be an ordinary "s".
        sent[0] = 'A';
        sent[20009] = 'B';
        ring.record(kTraceSent, sent.constData(), sent.size());
        ring.record(kTraceReceived, QByteArray(30009, 'r').constData(), 30009);
        ring.record(kTraceReceived, "Z", 1);
        const QByteArray all = ring.entries();
        QCOMPARE(all.size(), 100000);
        // 60010 recorded: the oldest kept is sent byte 10010, the newest the Z.
        QCOMPARE(all.left(2), QByteArray("Ts"));
        // Byte 20009 was sent after the 10010 lost ones, so it is entry 9999 of those kept.
        // Entries take two bytes, hence the doubled offset.
        QCOMPARE(all.mid((20009 - 10010) * 2, 2), QByteArray("TB"));
        // Of the 30000 sent bytes 19990 are left, so the first received one is entry 19990.
        QCOMPARE(all.mid(19990 * 2, 2), QByteArray("Rr"));
        QCOMPARE(all.right(2), QByteArray("RZ"));
        QVERIFY(formatTrace(all).startsWith("Transmit: \r\nsss"));
    }

    // The connection's story stays whatever the load later pushes out of the ring, and a
    // flood of notes cannot take more than its share.
    void notesOutliveTheBytesAroundThem() {
        TraceRing ring;
        ring.reset(10);
        ring.note(QStringLiteral("first"));
        ring.record(kTraceSent, "abcde", 5);
        ring.note(QStringLiteral("second \u00e9\n"));
        // Twice the ring's size, so the five sent bytes are pushed out and their section
        // disappears. The two notes before them and after them stay and now stand together.
        ring.record(kTraceReceived, QByteArray(20, 'r').constData(), 20);
        ring.note(QStringLiteral("last"));
        // A letter beyond ASCII and a newline inside a note are written as escapes, so a note
        // cannot break the layout of the file.
        QCOMPARE(formatTrace(ring.entries()),
                 QByteArray("Note: first\r\nNote: second \\xE9\\x0A\r\n\r\nReceive: \r\n") +
                     QByteArray(10, 'r') + "\r\n\r\nNote: last");

        ring.reset(10);
        for (int i = 0; i < 1000; ++i) {
            ring.note(QStringLiteral("note %1").arg(i));
        }
        const QByteArray text = formatTrace(ring.entries());
        // Notes 0 to 62 are kept and a single closing remark replaces the other 937.
        QVERIFY(text.contains("Note: note 62\r\nNote: Further notes are left out."));
        QVERIFY(text.endsWith("Further notes are left out."));
    }

    // Notes among the kept bytes of a ring that has wrapped round, at every offset, against
    // a plain model: every byte with its notes before it, the oldest cut off.
    void notesAmongBytesOfAWrappedRing() {
        // Chunks have one to three digits, so with a capacity of 1 some are longer than the whole
        // ring, while 7 and 16 make the wrap fall at changing places within a chunk.
        for (int capacity : {1, 7, 16}) {
            TraceRing ring;
            ring.reset(capacity);
            QByteArray bytes; // every entry ever recorded
            QList<std::pair<qsizetype, QByteArray>> notes;
            for (int step = 0; step < 40; ++step) {
                const QByteArray chunk = QByteArray::number(step * 37 % 1000);
                const char direction = step % 3 ? kTraceSent : kTraceReceived;
                ring.record(direction, chunk.constData(), chunk.size());
                for (char c : chunk) {
                    bytes.append(direction).append(c);
                }
                if (step % 4 == 1) {
                    const QByteArray text = "n" + QByteArray::number(step);
                    ring.note(QString::fromLatin1(text));
                    // A note's position is the number of bytes recorded before it, so it belongs
                    // in front of the byte with that index.
                    notes.append({bytes.size() / 2, text});
                }
            }
            const qsizetype total = bytes.size() / 2;
            const qsizetype firstKept = std::max<qsizetype>(0, total - capacity);
            QByteArray expected;
            auto note = notes.cbegin();
            // Runs one past the last byte so that notes made after it are included. Notes older
            // than the first kept byte all come out in the first round, ahead of that byte.
            for (qsizetype i = firstKept; i <= total; ++i) {
                for (; note != notes.cend() && note->first <= i; ++note) {
                    for (char c : note->second) {
                        expected.append(kTraceNote).append(c);
                    }
                    expected.append(kTraceNote).append('\n');
                }
                if (i < total) {
                    expected.append(bytes.mid(i * 2, 2));
                }
            }
            QCOMPARE(ring.entries(), expected);
        }
    }

    void ringOfZeroRecordsNothing() {
        TraceRing ring;
        ring.reset(0);
        ring.record(kTraceSent, "abc", 3);
        // Size zero turns notes off as well, although they otherwise do not count towards the
        // ring's size.
        ring.note(QStringLiteral("not kept"));
        QVERIFY(ring.isEmpty());
        QCOMPARE(ring.entries(), QByteArray());
    }

    void sizeAndNameAreClamped() {
        TSerialPort port;
        // Values above the limit are cut down to it without an error: the size to 4000000 entries,
        // the name to its first 255 characters.
        port.setTraceSize(5000000);
        QCOMPARE(port.TraceSize(), 4000000);
        port.setTraceName(QString(300, 'n'));
        QCOMPARE(port.TraceName(), QString(255, 'n'));
    }

    void dumpWritesTrafficOfTheOpening() {
        QTemporaryDir dir;
        PtyPeer peer;
        QVERIFY(peer.isValid());
        const QString name = dir.filePath("load.trc");
        QFile old(name);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(500, 'o')); // longer than the new text: must be truncated
        old.close();

        TSerialPort port;
        port.setDevicePath(peer.slavePath());
        port.setTraceName(name);
        port.setTraceSize(50000);
        // Switched on before the opening, so the first byte sent is already recorded.
        port.setTracing(tlOn);
        port.setOpen(true);
        port.SendText("l\r");
        QCOMPARE(peer.read(2000, 2), QByteArray("l\r"));
        QSignalSpy batches(&port, &TSerialPort::bytesReceived);
        QVERIFY(peer.write("OK\r\n"));
        QTRY_COMPARE(batches.size(), 1);
        QCOMPARE(fileText(name).size(), 500); // written only at the dump
        // tlDump is a command and not a lasting state: it writes the file and leaves tracing off.
        port.setTracing(tlDump);
        QCOMPARE(port.Tracing(), tlOff);
        QCOMPARE(fileText(name), QByteArray("Transmit: \r\nl[0D]\r\n\r\nReceive: \r\nOK[0D][0A]"));
        port.SendText("not recorded");
        // Closing must not write the file again, nor may the text sent after the dump appear in
        // it.
        port.setOpen(false);
        QCOMPARE(fileText(name), QByteArray("Transmit: \r\nl[0D]\r\n\r\nReceive: \r\nOK[0D][0A]"));
    }

    void nothingRecordedLeavesTheFileAlone() {
        QTemporaryDir dir;
        PtyPeer peer;
        const QString name = dir.filePath("load.trc");
        QFile old(name);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("previous load");
        old.close();
        TSerialPort port;
        port.setDevicePath(peer.slavePath());
        port.setTraceName(name);
        port.setTracing(tlOn);
        port.setOpen(true);
        // The line has been used, yet there is no byte to write. The dump must then leave the
        // older file as it was instead of emptying it.
        port.SendBreakSignal(1, false); // a break is not recorded
        port.setTracing(tlDump);
        QCOMPARE(port.Tracing(), tlOff);
        QCOMPARE(fileText(name), QByteArray("previous load"));
        // Nor is a file created where there was none.
        port.setOpen(false);
        const QString fresh = dir.filePath("fresh.trc");
        port.setTraceName(fresh);
        port.setTracing(tlOn);
        port.setOpen(true);
        port.setTracing(tlDump);
        QVERIFY(!QFileInfo::exists(fresh));
    }

    void dumpOnAClosedPortOnlyStopsTracing() {
        QTemporaryDir dir;
        TSerialPort port;
        port.setTraceName(dir.filePath("x.trc"));
        port.setTracing(tlOn);
        // No opening has taken place, so there is no traffic to write. The command still has to
        // switch tracing off, without an error.
        port.setTracing(tlDump);
        QCOMPARE(port.Tracing(), tlOff);
        QVERIFY(!QFileInfo::exists(dir.filePath("x.trc")));
    }

    void writeFailureRaisesTheSystemText() {
        QTemporaryDir dir;
        PtyPeer peer;
        TSerialPort port;
        port.setDevicePath(peer.slavePath());
        port.setTraceName(dir.filePath("no/such/folder/load.trc"));
        port.setTracing(tlOn);
        port.setOpen(true);
        // At least one byte has to be recorded: with nothing to write the dump would not touch the
        // file, and the bad path would go unnoticed.
        port.SendText("x");
        QString message;
        // Starts as a kind other than the expected one, so the comparison below fails if no
        // exception comes.
        SerialError::Kind kind = SerialError::Kind::General;
        try {
            port.setTracing(tlDump);
        } catch (const SerialError& e) {
            message = e.message();
            kind = e.kind();
        }
        QCOMPARE(kind, SerialError::Kind::InOut);
        QCOMPARE(message, QString("Path not found"));
        // Tracing ends even when the write fails, so a bad path is not tried again by the traffic
        // that follows.
        QCOMPARE(port.Tracing(), tlOff);
        // The ring is gone: pointing the name somewhere good writes nothing now.
        port.setTraceName(dir.filePath("good.trc"));
        port.setTracing(tlDump);
        QVERIFY(!QFileInfo::exists(dir.filePath("good.trc")));
    }
};

// Supplies the event loop that the ports need for reading, without requiring a display.
QTEST_GUILESS_MAIN(SerialTraceTest)
#include "tst_serial_trace.moc"
