// The device-output pane both windows show: its screen's rules for every byte, scrolling, and
// how the pane draws its cells.
#include "terminal_pane.h"
#include "terminal_screen.h"

#include <QImage>
#include <QtTest>

using namespace tqx;

namespace {

// Every blank cell holds a space, so an untouched row compares as 80 spaces, not as an empty
// array.
QByteArray blankRow() {
    return QByteArray(TerminalScreen::kColumns, ' ');
}

// Replaces as many leading blanks as the text has bytes, so the row stays 80 long: "ab" gives "ab"
// plus 78 spaces. Text must be no longer than a row and, if passed as a literal, free of NUL,
// which would end it early.
QByteArray rowText(const QByteArray& text) {
    QByteArray row = blankRow();
    row.replace(0, text.size(), text);
    return row;
}

} // namespace

// Qt Test runs the private slots as tests, but calls screenRules_data() for its table and then
// screenRules() once per row of it.
class TestTerminal : public QObject {
    Q_OBJECT
private slots:
    void screenRules_data();
    void screenRules();
    void screenScrollsAndKeepsOldOutput();
    void paneGeometryAndGlyphs();
};

// Values in a row must follow the column order and types. Input literals are wrapped in QByteArray
// because Qt Test would store a bare one as QString.
void TestTerminal::screenRules_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("row0");
    QTest::addColumn<QByteArray>("row1");
    QTest::addColumn<int>("cursorRow");
    QTest::addColumn<int>("cursorColumn");

    QTest::newRow("plain text") << QByteArray("hello") << rowText("hello") << blankRow() << 0 << 5;
    // The explicit length 5 carries the bytes after the NUL into the input.
    QTest::newRow("NUL leaves no trace")
        << QByteArray("ab\0cd", 5) << rowText("abcd") << blankRow() << 0 << 4;
    QTest::newRow("backspace blanks the cell before")
        << QByteArray("abc\bX") << rowText("abX") << blankRow() << 0 << 3;
    QTest::newRow("backspace then nothing")
        << QByteArray("abc\b") << rowText("ab") << blankRow() << 0 << 2;
    QTest::newRow("backspace in first column")
        << QByteArray("\bab") << rowText("ab") << blankRow() << 0 << 2;
    // "ab" leaves the cursor in column 2; the line feed only moves it down, so "cd" lands in
    // columns 2 and 3.
    QTest::newRow("line feed keeps the column")
        << QByteArray("ab\ncd") << rowText("ab") << rowText("  cd") << 1 << 4;
    QTest::newRow("carriage return overwrites")
        << QByteArray("abc\rX") << rowText("Xbc") << blankRow() << 0 << 1;
    QTest::newRow("CR LF") << QByteArray("reboot.\r\nok") << rowText("reboot.") << rowText("ok")
                           << 1 << 2;
    QTest::newRow("escape and tab are glyphs")
        << QByteArray("\x1b[2J\t\a") << rowText("\x1b[2J\t\a") << blankRow() << 0 << 6;
    QTest::newRow("high bytes are glyphs")
        << QByteArray("\x80\xff") << rowText("\x80\xff") << blankRow() << 0 << 2;
    QTest::newRow("81st character wraps")
        << QByteArray(80, 'a') + "b" << QByteArray(80, 'a') << rowText("b") << 1 << 1;
    // The wrap happens as the 80th character is written, without waiting for an 81st.
    QTest::newRow("80 characters move to the next row")
        << QByteArray(80, 'a') << QByteArray(80, 'a') << blankRow() << 1 << 0;
    // The wrap already moved to row 1, so CR LF goes on to row 2 and "b" lands there.
    QTest::newRow("80 characters then CR LF leave an empty row")
        << QByteArray(80, 'a') + "\r\nb" << QByteArray(80, 'a') << blankRow() << 2 << 1;
}

void TestTerminal::screenRules() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, row0);
    QFETCH(QByteArray, row1);
    QFETCH(int, cursorRow);
    QFETCH(int, cursorColumn);

    // Byte by byte and all at once must agree: batches split anywhere.
    TerminalScreen whole;
    whole.write(input);
    TerminalScreen split;
    for (char c : input)
        split.write(QByteArray(1, c));
    for (const TerminalScreen* screen : {&whole, &split}) {
        // Whole rows are compared, so a stray byte anywhere in the 80 cells fails too.
        QCOMPARE(screen->row(0), row0);
        QCOMPARE(screen->row(1), row1);
        QCOMPARE(screen->cursorRow(), cursorRow);
        QCOMPARE(screen->cursorColumn(), cursorColumn);
    }
}

void TestTerminal::screenScrollsAndKeepsOldOutput() {
    TerminalScreen screen;
    for (int i = 0; i < 15; ++i)
        screen.write(QByteArray::number(i) + "\r\n");
    // Fifteen lines ended by CR LF: the first has scrolled away, the bottom row is blank.
    QCOMPARE(screen.row(0), rowText("1"));
    QCOMPARE(screen.row(13), rowText("14"));
    QCOMPARE(screen.row(14), blankRow());
    QCOMPARE(screen.cursorRow(), 14);
    QCOMPARE(screen.cursorColumn(), 0);

    // A line feed on the bottom row scrolls even mid-line, keeping the column.
    screen.write("abc\n");
    QCOMPARE(screen.row(13), rowText("abc"));
    QCOMPARE(screen.row(14), blankRow());
    QCOMPARE(screen.cursorColumn(), 3);

    // Wrapping at the bottom row scrolls too.
    screen.write("\r" + QByteArray(80, 'z') + "y");
    QCOMPARE(screen.row(13), QByteArray(80, 'z'));
    QCOMPARE(screen.row(14), rowText("y"));
}

void TestTerminal::paneGeometryAndGlyphs() {
    TTerminalPane pane;
    QCOMPARE(pane.sizeHint(), QSize(480, 120));
    QVERIFY(!pane.isEnabled());
    QCOMPARE(pane.focusPolicy(), Qt::NoFocus);
    // Control and high bytes have glyphs of their own: 0x1b is a left arrow, 0xB3 a vertical line.
    QCOMPARE(TTerminalPane::glyphFor('A'), QChar(u'A'));
    QCOMPARE(TTerminalPane::glyphFor(0x1b), QChar(u'\x2190'));
    QCOMPARE(TTerminalPane::glyphFor(0xB3), QChar(u'\x2502'));
    QCOMPARE(TTerminalPane::glyphFor(0xE1), QChar(u'\x00DF'));

    // Text is drawn silver inside its own cell; an empty pane is black.
    pane.resize(480, 120);
    QImage before = pane.grab().toImage();
    QCOMPARE(before.pixelColor(3, 4), QColor(Qt::black));
    pane.takeBytes("\r\n\xdb"); // full block in row 1, column 0
    const QImage after = pane.grab().toImage();
    int silver = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 480; ++x)
            if (after.pixelColor(x, y) != QColor(Qt::black)) {
                // Row 1, column 0 covers x 0 to 5 and y 8 to 15. Any pixel not exactly black
                // counts as ink.
                QVERIFY2(x < 6 && y >= 8 && y < 16,
                         qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
                ++silver;
            }
    // Without this, a pane that drew nothing would pass the loop.
    QVERIFY(silver > 0);
}

QTEST_MAIN(TestTerminal)
#include "tst_terminal.moc"
