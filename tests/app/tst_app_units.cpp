// The window's pure parts: elapsed-time text, the gauge and the exception box's text rule.
#include "elapsed_text.h"
#include "exception_box.h"
#include "progress_gauge.h"

#include <QImage>
#include <QtTest>

using namespace tqx;

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returning false lets the event go on to the widget, so counting does not stop the painting.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

class TestAppUnits : public QObject {
    Q_OBJECT
private slots:
    void elapsedText_data();
    void elapsedText();
    void gaugeClampsAndShowsText_data();
    void gaugeClampsAndShowsText();
    void gaugeRepaintsOnlyOnChange();
    void gaugeTextInvertsOverBar();
    void exceptionText_data();
    void exceptionText();
};

// Times are in milliseconds and part seconds are dropped, not rounded: 3599999 ms is 3599 s, hence
// 59:59. Minutes run on past 59 with no hours field, so 7503100 - 100 = 7503000 ms is 7503 s, or
// 125:03.
void TestAppUnits::elapsedText_data() {
    QTest::addColumn<quint32>("start");
    QTest::addColumn<quint32>("now");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 1000u << 1000u << "00:00";
    QTest::newRow("under a second") << 0u << 999u << "00:00";
    QTest::newRow("seven seconds") << 5000u << 12000u << "00:07";
    QTest::newRow("twelve and a half minutes") << 0u << 750000u << "12:30";
    QTest::newRow("59:59") << 0u << 3599999u << "59:59";
    QTest::newRow("one hour") << 0u << 3600000u << "60:00";
    QTest::newRow("100 minutes") << 0u << 6000000u << "100:00";
    QTest::newRow("125:03") << 100u << 7503100u << "125:03";
    QTest::newRow("across the clock's wrap") << 0xFFFFF000u << 2904u << "00:07"; // 4096 + 2904 ms
    // 0 - 1 wraps to 4294967295 ms in 32 bits, which is 4294967 s: 71582 minutes make 4294920 s,
    // and 47 s remain.
    QTest::newRow("largest difference") << 1u << 0u << "71582:47";
}

void TestAppUnits::elapsedText() {
    QFETCH(quint32, start);
    QFETCH(quint32, now);
    QFETCH(QString, text);
    // The qualifier is needed because the test slot of the same name hides the function inside
    // this class. Note the argument order: now comes first, then start.
    QCOMPARE(tqx::elapsedText(now, start), text);
}

// The bar is the clamped percentage of 335 pixels, rounded down: 42% gives 140.7 and so 140, 99%
// gives 331.65 and so 331.
void TestAppUnits::gaugeClampsAndShowsText_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bar");
    // A 337-pixel gauge has a 335-pixel inner area.
    QTest::newRow("negative") << -5 << 0 << "0%" << 0;
    QTest::newRow("zero") << 0 << 0 << "0%" << 0;
    QTest::newRow("one") << 1 << 1 << "1%" << 3;
    QTest::newRow("42") << 42 << 42 << "42%" << 140;
    QTest::newRow("99") << 99 << 99 << "99%" << 331;
    QTest::newRow("100") << 100 << 100 << "100%" << 335;
    QTest::newRow("above 100") << 130 << 100 << "100%" << 335;
}

void TestAppUnits::gaugeClampsAndShowsText() {
    QFETCH(int, value);
    QFETCH(int, shown);
    QFETCH(QString, text);
    QFETCH(int, bar);
    TProgressGauge gauge;
    gauge.resize(337, 25);
    gauge.setProgress(value);
    QCOMPARE(gauge.progress(), shown);
    QCOMPARE(gauge.text(), text);
    QCOMPARE(gauge.barWidth(), bar);

    const QImage image = gauge.grab().toImage();
    // Frame black; inside, black up to the bar's width and white after it (away from the text).
    QCOMPARE(image.pixelColor(0, 12), QColor(Qt::black));
    QCOMPARE(image.pixelColor(336, 12), QColor(Qt::black));
    // The frame takes column 0, so the bar fills columns 1 to bar and its last black pixel is at x
    // = bar. An empty bar has no such pixel; x = 0 would only test the frame.
    if (bar > 0)
        QCOMPARE(image.pixelColor(bar, 2), QColor(Qt::black));
    // At 335 the next column is 336, the black frame, so there is no white pixel to look for.
    if (bar < 335)
        QCOMPARE(image.pixelColor(bar + 1, 2), QColor(Qt::white));
}

void TestAppUnits::gaugeRepaintsOnlyOnChange() {
    TProgressGauge gauge;
    gauge.resize(337, 25);
    gauge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gauge));
    // Paints still queued from showing the window are handled before the counter is installed, so
    // it starts from a settled gauge.
    QCoreApplication::processEvents();
    PaintCounter counter;
    gauge.installEventFilter(&counter);

    // Synchronous: counted without returning to the event loop.
    gauge.setProgress(10);
    QCOMPARE(counter.paints, 1);
    gauge.setProgress(10);
    QCOMPARE(counter.paints, 1);
    gauge.setProgress(11);
    QCOMPARE(counter.paints, 2);
    gauge.setProgress(100);
    gauge.setProgress(250); // still 100%
    // The step to 100 paints once; 250 is clamped to the 100 already shown and adds nothing.
    QCOMPARE(counter.paints, 3);
    gauge.setProgress(-1);
    gauge.setProgress(-7); // still 0%
    QCOMPARE(counter.paints, 4);
    QCoreApplication::processEvents();
    // Running the event loop adds no paint, so setProgress left no further repaint queued behind
    // the immediate one.
    QCOMPARE(counter.paints, 4);
}

// At 50% the bar is 167 pixels wide (167.5 rounded down), so with the one-pixel frame the white
// side starts at x = 168, the middle of the 337-pixel gauge, where the text is drawn.
void TestAppUnits::gaugeTextInvertsOverBar() {
    TProgressGauge gauge;
    gauge.resize(337, 25);
    gauge.setProgress(50);
    const QImage image = gauge.grab().toImage();
    // The bar ends mid-text: white ink on the bar's side, black ink on the white side.
    const int barEnd = 1 + gauge.barWidth();
    int whiteOnBar = 0;
    int blackOnWhite = 0;
    // The scanned area stays inside the frame, whose black pixels would otherwise count as ink on
    // the white side.
    for (int y = 2; y < 23; ++y) {
        for (int x = 120; x < 220; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Anything not purely black counts, so smoothed glyph edges are included along with
            // full white.
            if (x < barEnd && c != QColor(Qt::black))
                ++whiteOnBar;
            if (x >= barEnd && c != QColor(Qt::white))
                ++blackOnWhite;
        }
    }
    QVERIFY(whiteOnBar > 0);
    QVERIFY(blackOnWhite > 0);
}

// The rows pin down one rule: a full stop is added when the last character's code is above that of
// '.', 2E. So '/' (2F), digits and letters get one, while ',' (2C), the quote (27) and the blank
// (20) do not.
void TestAppUnits::exceptionText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("letter gets a full stop") << "Device already open"
                                             << "Device already open.";
    QTest::newRow("full stop stays single") << "Unable to write."
                                            << "Unable to write.";
    QTest::newRow("digit sorts after '.'") << "Error 5"
                                           << "Error 5.";
    QTest::newRow("slash sorts after '.'") << "/dev/ttyS0"
                                           << "/dev/ttyS0.";
    QTest::newRow("comma sorts before '.'") << "a,"
                                            << "a,";
    QTest::newRow("blank sorts before '.'") << "a "
                                            << "a ";
    QTest::newRow("closing quote sorts before '.'") << "'x'"
                                                    << "'x'";
    QTest::newRow("non-ASCII letter") << "Fehler ü"
                                      << "Fehler ü.";
    // With no last character to compare, the text must come back empty, not as a lone full stop.
    QTest::newRow("empty stays empty") << ""
                                       << "";
}

void TestAppUnits::exceptionText() {
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(exceptionBoxText(message), text);
}

QTEST_MAIN(TestAppUnits)
#include "tst_app_units.moc"
