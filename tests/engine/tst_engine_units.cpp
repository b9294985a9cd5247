// The engine's pure parts: how a firmware file splits into lines, the gauge figure, the
// reading of the command line's "/S", how the device's own text is kept, and the file's hash.
#include "hashing/blake2b.h"
#include "hashing/sha256.h"
#include "load/device_text.h"
#include "load/firmware_sender.h"
#include "load/load_run.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>
#include <cfloat>
#include <cmath>

using namespace tqx;

namespace {

using LineEnd = FirmwareLineReader::LineEnd;

// One line as the reader reports it, in a form QCOMPARE can show.
QByteArray describe(const QByteArray& line, const FirmwareLineReader::LineInfo& info) {
    // The enum's numeric value is the index, so these marks have to stand in the order of LineEnd:
    // no end, CR, CR LF, LF.
    static const char* const ends[] = {"", "<CR>", "<CRLF>", "<LF>"};
    return QByteArray::number(info.number) + ':' + line + ends[int(info.end)] +
           (info.truncated ? "<cut>" : "");
}

// Reads `data` through a FirmwareLineReader fed `chunk` bytes at a time.
QList<QByteArray> readLines(const QByteArray& data, qint64 chunk, qsizetype keepLimit,
                            bool withInfo) {
    // The source lambda holds this by reference, so the position lives on between the reader's
    // calls; it has to outlive the reader.
    qsizetype pos = 0;
    FirmwareLineReader reader(
        [&](char* buf, qint64 max) {
            // Once the data are used up this gives 0, which is how the source tells the reader
            // that the file has ended.
            const qint64 n = qMin<qint64>(max, data.size() - pos);
            memcpy(buf, data.constData() + pos, size_t(n));
            pos += n;
            return n;
        },
        chunk, keepLimit);
    QList<QByteArray> lines;
    QByteArray line;
    FirmwareLineReader::LineInfo info;
    // The reader fills the same line and info on every round, so each result is copied into the
    // list before the next call.
    while (reader.next(line, &info)) {
        lines.append(withInfo ? describe(line, info) : line);
    }
    // Once ended it stays ended.
    if (reader.next(line)) {
        // No row expects this marker, so a reader that starts again after its end fails the
        // caller's comparison, and the output shows why.
        lines.append("<read after end>");
    }
    return lines;
}

QList<QByteArray> splitLines(const QByteArray& data, qint64 chunk) {
    // A keep limit of 0 means no limit: the line of 100000 bytes below comes back whole through
    // this helper.
    return readLines(data, chunk, 0, false);
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name without it, which then runs once for each row and gets its columns
// with QFETCH, by name and exact type.
class EngineUnitsTest : public QObject {
    Q_OBJECT
private slots:
    // The rows fix three rules: CR, LF and CR LF each end one line, an end at the very end of the
    // file opens no further line, and Ctrl-Z ends the file wherever it stands.
    void lines_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<QByteArray>>("lines");
        using L = QList<QByteArray>;
        QTest::newRow("crlf") << QByteArray("AB\r\nCD\r\n") << L{"AB", "CD"};
        QTest::newRow("cr only") << QByteArray("AB\rCD\r") << L{"AB", "CD"};
        QTest::newRow("lf only") << QByteArray("AB\nCD\n") << L{"AB", "CD"};
        // LF ends "A" at once. The CR after it is an end of its own and closes an empty line, so
        // the pair counts as one end in the order CR LF only.
        QTest::newRow("lf then cr: two line ends") << QByteArray("A\n\rB") << L{"A", "", "B"};
        // CR takes the first LF with it; the second LF then closes an empty line.
        QTest::newRow("only one lf belongs to cr") << QByteArray("A\r\n\nB\r") << L{"A", "", "B"};
        QTest::newRow("mixed line ends") << QByteArray("A\nB\r\nC\rD") << L{"A", "B", "C", "D"};
        QTest::newRow("cr cr is an empty line") << QByteArray("A\r\rB\r") << L{"A", "", "B"};
        QTest::newRow("empty first line") << QByteArray("\r\nX") << L{"", "X"};
        QTest::newRow("last line without end") << QByteArray("AB\r\nCD") << L{"AB", "CD"};
        QTest::newRow("empty file") << QByteArray() << L{};
        // The literal is in two parts because a hex escape takes in every hex digit that follows:
        // written as one, the A and B would become part of the escape.
        QTest::newRow("ctrl-z first") << QByteArray("\x1a"
                                                    "AB\r")
                                      << L{};
        QTest::newRow("ctrl-z mid line") << QByteArray("AB\r\nC\x1a"
                                                       "D\r\n")
                                         << L{"AB", "C"};
        // Nothing stands between the CR LF and the Ctrl-Z, so no empty line is reported; in the
        // row above, the "C" before the Ctrl-Z still counts as a line.
        QTest::newRow("ctrl-z at line start") << QByteArray("AB\r\n\x1a"
                                                            "CD\r\n")
                                              << L{"AB"};
        // After a CR the reader has to look at one more byte to see if an LF belongs to it. Here
        // that byte is Ctrl-Z, which ends the file, and the LF behind it must not bring an empty
        // line.
        QTest::newRow("ctrl-z after cr, lf skipped") << QByteArray("AB\r\x1a\n") << L{"AB"};
        QTest::newRow("lone cr at end") << QByteArray("AB\r") << L{"AB"};
        // The length is given because the array would otherwise end at the first NUL, which is its
        // first byte.
        QTest::newRow("nul and high bytes kept")
            << QByteArray("\x00\xff\r\n", 4) << L{QByteArray("\x00\xff", 2)};
    }
    // Every chunk size must give the same lines: borders may fall inside a CR LF pair.
    void lines() {
        QFETCH(QByteArray, file);
        QFETCH(QList<QByteArray>, lines);
        // With 1 every CR LF pair is split between two reads; with 65536 each of these files
        // arrives in one. The sizes between move the borders to other places.
        for (qint64 chunk : {1, 2, 3, 7, 65536}) {
            QCOMPARE(splitLines(file, chunk), lines);
        }
    }

    void longLineAcrossChunks() {
        // At 4096 bytes a read, 24 chunks hold 98304 bytes, so the first line ends in the 25th and
        // has to be put together from all of them.
        QByteArray file(100000, 'x');
        file += "\r\nend";
        QCOMPARE(splitLines(file, 4096), (QList<QByteArray>{QByteArray(100000, 'x'), "end"}));
    }

    // Line numbers, line ends and the keep limit, at every chunking.
    void lineInfo_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("keepLimit");
        QTest::addColumn<QList<QByteArray>>("lines");
        using L = QList<QByteArray>;
        QTest::newRow("every end")
            << QByteArray("A\rB\r\nC\nD") << 0 << L{"1:A<CR>", "2:B<CRLF>", "3:C<LF>", "4:D"};
        // A line that Ctrl-Z closes has no line end to report, just like a last line that simply
        // stops.
        QTest::newRow("ctrl-z after a line")
            << QByteArray("A\r\nB\x1a") << 0 << L{"1:A<CRLF>", "2:B"};
        // Three bytes under a limit of 4 come back whole and with their end.
        QTest::newRow("below the limit")
            << QByteArray("abc\r\nd\r\n") << 4 << L{"1:abc<CRLF>", "2:d<CRLF>"};
        // A line that reaches the limit counts as cut, even if nothing more follows: "abcd" has
        // exactly 4 bytes. So the longest line kept whole is one byte shorter than the limit. The
        // skipped rest gives no line of its own, and "k" is still number 3.
        QTest::newRow("at the limit, rest skipped")
            << QByteArray("abcd\r\nefghij\nk\r") << 4 << L{"1:abcd<cut>", "2:efgh<cut>", "3:k<CR>"};
        QTest::newRow("cut line ends the file") << QByteArray("abcdef") << 4 << L{"1:abcd<cut>"};
        QTest::newRow("cut line ended by ctrl-z") << QByteArray("abcdef\x1a"
                                                                "gh\r")
                                                  << 4 << L{"1:abcd<cut>"};
        // The skipping stops at the CR, and the look for an LF then meets Ctrl-Z. That must end
        // the file without a second, empty line.
        QTest::newRow("cut line, cr then ctrl-z") << QByteArray("abcdef\r\x1a"
                                                                "\n")
                                                  << 4 << L{"1:abcd<cut>"};
    }
    void lineInfo() {
        QFETCH(QByteArray, file);
        QFETCH(int, keepLimit);
        QFETCH(QList<QByteArray>, lines);
        for (qint64 chunk : {1, 2, 3, 5, 65536}) {
            QCOMPARE(readLines(file, chunk, keepLimit, true), lines);
        }
    }

    // A line without end is read in bounded memory when a keep limit is given.
    void keepLimitBoundsALongLine() {
        const QByteArray file = QByteArray(1 << 20, 'x') + "\r\nend";
        QCOMPARE(readLines(file, 4096, 4096, true),
                 (QList<QByteArray>{"1:" + QByteArray(4096, 'x') + "<cut>", "2:end"}));
    }

    void readErrorPropagates() {
        int calls = 0;
        FirmwareLineReader reader(
            [&](char* buf, qint64) -> qint64 {
                // The first read gives one byte and the second fails, so the error comes in the
                // middle of a line. It has to pass through next(); taken for the end of the file,
                // it would turn "A" into a good last line.
                if (calls++ == 0) {
                    buf[0] = 'A';
                    return 1;
                }
                throw std::runtime_error("I/O error 5");
            },
            1);
        QByteArray line;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.next(line));
    }

    // Only the first argument after the program's name counts, it has to match as a whole, and
    // either case of the letter will do.
    void carriageReturnStart_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("requested");
        QTest::newRow("/S") << QStringList{"tqxload", "/S"} << true;
        QTest::newRow("/s") << QStringList{"tqxload", "/s"} << true;
        QTest::newRow("no argument") << QStringList{"tqxload"} << false;
        QTest::newRow("second argument only") << QStringList{"tqxload", "x", "/S"} << false;
        QTest::newRow("trailing blank") << QStringList{"tqxload", "/S "} << false;
        QTest::newRow("-S") << QStringList{"tqxload", "-S"} << false;
        // U+017F LATIN SMALL LETTER LONG S upper-cases to S outside ASCII: not "/S".
        QTest::newRow("long s") << QStringList{"tqxload", QString::fromUtf8("/\u017f")} << false;
    }
    void carriageReturnStart() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, requested);
        QCOMPARE(carriageReturnStartRequested(arguments), requested);
    }

    // Halves go to the even neighbour: 2/16 is 12.5 and gives 12, 6/16 is 37.5 and gives 38. Both
    // ratios are exact in binary, so these are true ties.
    void percent_data() {
        QTest::addColumn<qint64>("counted");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("percent");
        QTest::newRow("AB of AB/CD") << qint64(4) << qint64(8) << 50;
        QTest::newRow("CD of AB/CD") << qint64(8) << qint64(8) << 100;
        QTest::newRow("12.5 to even") << qint64(2) << qint64(16) << 12;
        QTest::newRow("37.5 to even") << qint64(6) << qint64(16) << 38;
        // On paper this is 29.5, which would go to the even 30. But 0.295 has no exact binary
        // form; the quotient is rounded first and lands just below, so the figure is 29. A plain
        // integer calculation with halves to even would get this row wrong.
        QTest::newRow("59/200 below half") << qint64(59) << qint64(200) << 29;
        QTest::newRow("none yet") << qint64(0) << qint64(200) << 0;
        // The figure is not held at 100 when more is counted than the file has.
        QTest::newRow("cr-only overshoot") << qint64(12) << qint64(8) << 150;
        // Here 6442450944 of 8589934592 bytes are counted; neither number fits 32 bits.
        QTest::newRow("beyond 2 GiB") << (qint64(3) << 31) << (qint64(1) << 33) << 75;
        QTest::newRow("huge file, 1 line") << qint64(2) << (qint64(1) << 62) << 0;
        // A size of 0 gives 100 and must not lead to a division by zero.
        QTest::newRow("empty size") << qint64(2) << qint64(0) << 100;
    }
    void percent() {
        QFETCH(qint64, counted);
        QFETCH(qint64, size);
        QFETCH(int, percent);
        QCOMPARE(progressPercent(counted, size), percent);
    }

    // The figure worked out only where it can move agrees with the one worked out every time,
    // line by line, on both sides of every change.
    void gaugeFigureFollowsEveryLine() {
        // A fixed seed gives the same steps on every run, so a failure can be repeated.
        QRandomGenerator random(7);
        // The sizes go from a single byte to beyond 32 bits, and several do not divide evenly by
        // 100, so the figure changes at uneven places.
        for (const qint64 size : {qint64(1), qint64(99), qint64(200), qint64(1201), qint64(204778),
                                  qint64(1) << 33, (qint64(1) << 40) + 3}) {
            // One gauge serves the whole run for a size, because what it remembers from one call
            // to the next is what is being tested.
            GaugeFigure gauge(size);
            qint64 counted = 0;
            // Files below 40000 bytes move in steps from 1 byte up. For larger ones the step grows
            // with the size, which keeps the loop to some hundreds of comparisons even at 2 to the
            // 40th.
            const qint64 step = qMax<qint64>(1, size / 20000);
            // The loop runs past the size so that figures above 100 are compared too.
            while (counted <= size + 300) {
                QCOMPARE(gauge.at(counted), progressPercent(counted, size));
                // The random factor is 1 to 79, so the count rises on every round, as it does
                // during a transfer.
                counted += step * qint64(random.bounded(1, 80));
            }
        }
    }

    // Where long double is the x87 format, the exact arithmetic must agree with the hardware.
    void percentMatchesExtendedPrecision() {
#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
        // Storing to a volatile after each operation rounds the quotient first and the product
        // second, each to the 64-bit significand. nearbyintl then follows the current rounding
        // mode, which by default sends halves to the even neighbour.
        auto hardware = [](qint64 counted, qint64 size) {
            volatile long double ratio = static_cast<long double>(counted) / size;
            volatile long double scaled = ratio * 100.0L;
            return static_cast<qint64>(std::nearbyintl(scaled));
        };
        int checked = 0;
        // Every count from 0 to three past the size is tried for each small size, so exact ties
        // and ratios just off a tie are all met.
        for (qint64 size = 1; size <= 1200; ++size) {
            for (qint64 counted = 0; counted <= size + 3; ++counted) {
                QCOMPARE(progressPercent(counted, size), hardware(counted, size));
                ++checked;
            }
        }
        // Large sizes, where a 64-bit significand is the whole story.
        quint64 x = 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < 200000; ++i) {
            // Each number is made from the one before by shifts and exclusive-or. Zero would stay
            // zero for ever, so the start must not be zero; as it is fixed, every run sees the
            // same numbers.
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The shift is 1 to 40 places, so the sign bit is always clear and the sizes range
            // from at most 63 bits down to at most 24.
            const qint64 size = qint64(x >> (1 + (i % 40)));
            // A shifted number can be zero, and the remainder below needs a divisor that is not.
            if (size <= 0) {
                continue;
            }
            // The product wraps in unsigned arithmetic, which is well defined. The remainder plus
            // 1 puts the count between 1 and the size.
            const qint64 counted = qint64((x * 0x2545F4914F6CDD1Dull) % quint64(size)) + 1;
            QCOMPARE(progressPercent(counted, size), hardware(counted, size));
        }
        QVERIFY(checked > 0);
#else
        QSKIP("long double is not the x87 extended format here");
#endif
    }

    // White space goes from both ends but is kept inside, as escapes for CR and LF. Bytes that are
    // not printable ASCII become \x and two digits.
    void deviceText_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("banner") << QByteArray("\r\n TQX520 boot monitor 3.2\r\nreboot.\r\n")
                                << "TQX520 boot monitor 3.2\\x0d\\x0areboot.";
        QTest::newRow("nothing") << QByteArray() << "";
        QTest::newRow("only white space") << QByteArray(" \r\n\t") << "";
        // The backslash is escaped as well, so a backslash in the text always begins an escape and
        // cannot be taken for one the device sent. The last letter is the plain "b" after \x5c.
        QTest::newRow("control, high and backslash bytes")
            << QByteArray("a\x01\x7f\xe9\\b", 6) << "a\\x01\\x7f\\xe9\\x5cb";
        // The literal is split because \0 followed by 1 would be read as one octal escape; the
        // length keeps the NUL from ending the array.
        QTest::newRow("NUL inside") << QByteArray("v\0"
                                                  "1",
                                                  3)
                                    << "v\\x001";
        QTest::newRow("cut at the limit") << QByteArray(300, 'A') << QString(kDeviceTextLimit, 'A');
        // 254 letters and an escape that does not fit: the escape goes whole.
        QTest::newRow("never half an escape") << QByteArray(254, 'B') + "\x01" << QString(254, 'B');
        // The D lies beyond the limit, and the blanks before it must not be left as the text's
        // last characters.
        QTest::newRow("no space left at the cut")
            << QByteArray(255, 'C') + "  D" << QString(255, 'C');
    }
    void deviceText() {
        QFETCH(QByteArray, raw);
        QFETCH(QString, text);
        QCOMPARE(deviceTextOf(raw), text);
    }

    // The go-ahead ends the capture, whatever case it came in and however it was split.
    void deviceTextCaptureStopsAtTheGoAhead_data() {
        QTest::addColumn<QList<QByteArray>>("batches");
        QTest::addColumn<bool>("goAhead");
        QTest::addColumn<QString>("text");
        QTest::newRow("go-ahead in its own batch")
            << QList<QByteArray>{"Mon 1\r\n", "file transfer...\r\n"} << true << "Mon 1";
        // The phrase has to be found over the border of two batches and in capitals. It goes from
        // the text together with the line end before it and the "x" after it.
        QTest::newRow("go-ahead split, capitals, with more after it")
            << QList<QByteArray>{"Mon 1\r\nFILE TRA", "NSFER...\r\nx"} << true << "Mon 1";
        QTest::newRow("no go-ahead came")
            << QList<QByteArray>{"Mon 1\r\n", "error 7\r\n"} << false << "Mon 1\\x0d\\x0aerror 7";
        QTest::newRow("nothing taken after the go-ahead")
            << QList<QByteArray>{"Mon 1\r\nfile transfer...\r\n"} << true << "Mon 1";
    }
    void deviceTextCaptureStopsAtTheGoAhead() {
        QFETCH(QList<QByteArray>, batches);
        QFETCH(bool, goAhead);
        QFETCH(QString, text);
        DeviceTextCapture capture;
        for (const QByteArray& batch : batches) {
            capture.take(batch);
        }
        // All batches are taken first, the one with the phrase included, and only then is the
        // capture told. Without that call the text stays whole, as in the row where the device
        // answers with an error.
        if (goAhead) {
            capture.goAhead();
            // What arrives after the go-ahead belongs to the transfer and must leave the text as
            // it was.
            capture.take("S1130000\r\n");
        }
        QCOMPARE(capture.text(), text);
    }

    // A device that never stops talking cannot make the capture grow without bound.
    void deviceTextCaptureIsBounded() {
        DeviceTextCapture capture;
        // A million blanks use up the room although they are trimmed later, so the "late" that
        // follows is no longer taken and the text is empty.
        for (int i = 0; i < 1000; ++i) {
            capture.take(QByteArray(1000, ' '));
        }
        capture.take("late");
        QCOMPARE(capture.text(), QString());
    }

    // Against Qt's own hash: every length around the padding's two cases, fed in pieces that
    // straddle the 64-byte blocks, and a larger run of whole blocks.
    void sha256() {
        // The seed is fixed so that every run hashes the same bytes.
        QRandomGenerator random(20261216);
        QByteArray data(5000, Qt::Uninitialized);
        for (char& c : data) {
            c = char(random.bounded(256));
        }
        QList<qsizetype> lengths;
        // SHA-256 adds at least 9 bytes of padding. Up to 55 bytes in the last block, they fit
        // beside the data (55 + 9 = 64); from 56 on, another block is needed. Lengths 0 to 200
        // pass that border three times.
        for (qsizetype n = 0; n <= 200; ++n) {
            lengths.append(n);
        }
        // 5000 bytes are 78 whole blocks and 8 bytes more.
        lengths.append(data.size());
        for (const qsizetype n : lengths) {
            const QByteArray part = data.left(n);
            for (const int piece : {1, 7, 64, 100, 4096}) {
                Sha256 hash;
                // For length 0 the loop does not run, so the hash of nothing has to come from
                // result() alone.
                for (qsizetype at = 0; at < n; at += piece) {
                    hash.addData(part.constData() + at, qMin<qsizetype>(piece, n - at));
                }
                const QByteArray expected =
                    QCryptographicHash::hash(part, QCryptographicHash::Sha256);
                QVERIFY2(hash.result() == expected,
                         qPrintable(QString("%1 bytes in pieces of %2").arg(n).arg(piece)));
            }
        }
        // A fixed value checks the one-call form too, and does not depend on Qt's hash being
        // right.
        QCOMPARE(Sha256::hash("abc").toHex(), // the standard's own example
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }

    // The same for BLAKE2b-512, whose blocks are 128 bytes.
    void blake2b() {
        QRandomGenerator random(20261218);
        QByteArray data(5000, Qt::Uninitialized);
        for (char& c : data) {
            c = char(random.bounded(256));
        }
        // BLAKE2b marks its last block as final, so a full block has to be held back until it is
        // known whether more follows. The lengths just below, at and above 128 and 256 test that
        // choice.
        for (const qsizetype n : {0, 1, 127, 128, 129, 255, 256, 257, 1000, 5000}) {
            const QByteArray part = data.left(n);
            for (const int piece : {1, 7, 128, 4096}) {
                Blake2b hash;
                for (qsizetype at = 0; at < n; at += piece) {
                    // sliced() must stay inside the view, so the last piece is shortened to what
                    // is left.
                    hash.addData(QByteArrayView(part).sliced(at, qMin<qsizetype>(piece, n - at)));
                }
                const QByteArray expected =
                    QCryptographicHash::hash(part, QCryptographicHash::Blake2b_512);
                QVERIFY2(hash.result() == expected,
                         qPrintable(QString("%1 bytes in pieces of %2").arg(n).arg(piece)));
            }
        }
        QCOMPARE(Blake2b::hash("abc").toHex(), // the standard's own example
                 "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                 "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    }
};

// The main function made here sets up an application without a GUI, so the tests need no display.
// The moc output has to be included after the class, because that is declared in a source file.
QTEST_GUILESS_MAIN(EngineUnitsTest)
#include "tst_engine_units.moc"
