// Reading a loader's event lines: the reader that takes plain lines where they lie agrees with
// a full JSON parser on every line it takes, takes the lines a loader writes, and leaves the
// rest to the parser.
#include "run/flat_json_object.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using tqx::station::FlatJsonObject;

// Each row of the table goes through the flat reader first, to see whether it takes the line and
// what it gives for "event" and "lines". A line it took then goes through QJsonDocument as well,
// and the two readings are compared member by member. A new case needs only a new row.
class TstStationEvents : public QObject {
    Q_OBJECT

private slots:
    void flatReaderAgreesWithTheParser_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QByteArray>("event"); // plainString("event"); null: none
        QTest::addColumn<qint64>("lines");     // integer("lines"); -1: none

        // The defaults mean that the reader must give nothing for that member. A true value of -1
        // would look the same as none, so the row for negative numbers uses -7.
        const auto row = [](const char* name, const QByteArray& line, bool taken,
                            const QByteArray& event = {}, qint64 lines = -1) {
            QTest::newRow(name) << line << taken << event << lines;
        };
        // As tqxload-cli writes them.
        row("progress",
            "{\"bytes\":10310,\"elapsed_ms\":3120,\"event\":\"progress\",\"file_bytes\":10468,"
            "\"lines\":158,\"percent\":42,\"rate_bytes_per_s\":11520,\"size\":24536}",
            true, "progress", 158);
        row("progress without a rate yet",
            "{\"bytes\":951,\"elapsed_ms\":123,\"event\":\"progress\",\"file_bytes\":951,"
            "\"lines\":14,\"percent\":0,\"rate_bytes_per_s\":null,\"size\":204778}",
            true, "progress", 14);
        row("state", "{\"event\":\"state\",\"state\":\"lsSendingFile\"}", true, "state");
        // The escapes sit in "data", so "event" must still be given. If the reader gave the raw
        // backslash text for "data", the comparison with the parser would fail.
        row("output with escapes", "{\"data\":\"file transfer...\\r\\n\",\"event\":\"output\"}",
            true, "output");
        // One nested value is enough to refuse the whole line, plain members included: "event" and
        // "size" are not offered here.
        row("file event: a nested object",
            "{\"event\":\"file\",\"signature\":{\"state\":\"none\",\"trusted\":false},\"size\":1}",
            false);
        row("array", "{\"event\":\"file\",\"problems\":[],\"size\":1}", false);

        // White space, order, and the smallest cases.
        row("spaces between tokens", "  { \"lines\" : 7 , \"event\" : \"progress\" }  ", true,
            "progress", 7);
        row("empty object", "{}", true);
        row("empty key and value", "{\"\":\"\"}", true);
        row("literals", "{\"a\":true,\"b\":false,\"c\":null,\"lines\":0}", true, {}, 0);
        row("negative", "{\"lines\":-7}", true, {}, -7);
        // This is 2^62, which still fits a qint64.
        row("beyond 2^53", "{\"lines\":4611686018427387904}", true, {}, 4611686018427387904);

        // Taken, but the member needs the parser: the caller falls back to it.
        row("escaped value", "{\"event\":\"pro\\u0067ress\",\"lines\":1}", true, {}, 1);
        row("escaped quote", "{\"event\":\"a\\\"b\",\"lines\":2}", true, {}, 2);
        row("fraction", "{\"lines\":1.5}", true);
        // The parser reads 1000 here, a whole number, yet integer() is expected to give none for
        // the exponent form.
        row("exponent", "{\"lines\":1e3}", true);
        row("negative exponent", "{\"lines\":25E-1}", true);
        // Twenty digits do not fit a qint64, whose largest value is 9223372036854775807. The
        // result must be none, not a wrapped or clipped number.
        row("integer beyond 64 bits", "{\"lines\":99999999999999999999}", true);
        row("a number as a string", "{\"lines\":\"5\"}", true);

        // Left to the parser.
        row("escaped key", "{\"li\\u006ees\":3}", false);
        row("key twice", "{\"lines\":1,\"lines\":2}", false);
        row("beyond ASCII", "{\"data\":\"\xc3\xa9\"}", false);
        // C++ turns this \t into a real tab byte, which JSON does not allow unescaped inside a
        // string.
        row("tab in a string", "{\"data\":\"a\tb\"}", false);
        row("nothing after the colon", "{\"a\":}", false);
        row("no colon", "{\"a\" 1}", false);
        row("trailing comma", "{\"a\":1,}", false);
        row("unterminated string", "{\"a\":\"b}", false);
        row("unknown escape", "{\"a\":\"\\x41\"}", false);
        row("short unicode escape", "{\"a\":\"\\u12\"}", false);
        row("bare word", "{\"a\":tru}", false);
        row("leading zero", "{\"a\":01}", false);
        row("beyond a double", "{\"a\":6e666}", false);
        row("lone minus", "{\"a\":-}", false);
        row("bare fraction point", "{\"a\":1.}", false);
        row("unclosed", "{\"a\":1", false);
        row("garbage after", "{\"a\":1}x", false);
        row("two objects", "{\"a\":1}{\"b\":2}", false);
        row("not an object", "[\"a\"]", false);
        row("empty line", "", false);
        // Flat and valid JSON, refused for its number of members alone. The longest line taken
        // above has eight.
        row("seventeen members",
            "{\"a\":1,\"b\":1,\"c\":1,\"d\":1,\"e\":1,\"f\":1,\"g\":1,\"h\":1,\"i\":1,\"j\":1,"
            "\"k\":1,\"l\":1,"
            "\"m\":1,\"n\":1,\"o\":1,\"p\":1,\"q\":1}",
            false);
    }

    void flatReaderAgreesWithTheParser() {
        QFETCH(QByteArray, line);
        QFETCH(bool, taken);
        QFETCH(QByteArray, event);
        QFETCH(qint64, lines);

        const std::optional<FlatJsonObject> flat = FlatJsonObject::parse(line);
        QCOMPARE(flat.has_value(), taken);
        // A refused line ends the test here, so no row says whether the parser would accept it;
        // some of them are valid JSON.
        if (!flat) {
            return;
        }
        // Null, not empty, stands for none, so a row could still expect an empty string as a
        // value.
        QCOMPARE(flat->plainString("event").has_value(), !event.isNull());
        if (!event.isNull()) {
            QCOMPARE(flat->plainString("event")->toByteArray(), event);
        }
        QCOMPARE(flat->integer("lines").value_or(-1), lines);

        // Whatever it took, the parser reads alike: every plain string and every integer.
        QJsonParseError error{};
        const QJsonObject parsed = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // A member the flat reader gives nothing for passes this loop unchecked. A reader that
        // withheld too much is caught only by the "event" and "lines" columns above.
        for (const QString& key : parsed.keys()) {
            // Latin-1 loses nothing here, because the lines taken hold ASCII only.
            const QByteArray name = key.toLatin1();
            const QJsonValue value = parsed.value(key);
            if (const auto plain = flat->plainString(name)) {
                QVERIFY(value.isString());
                QCOMPARE(plain->toByteArray(), value.toString().toLatin1());
            }
            if (const auto number = flat->integer(name)) {
                QVERIFY(value.isDouble());
                QCOMPARE(*number, value.toInteger());
            }
        }
    }
};

QTEST_GUILESS_MAIN(TstStationEvents)
#include "tst_station_events.moc"
