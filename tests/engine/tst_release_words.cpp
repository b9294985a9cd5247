// A release as its signature's trusted comment names it: the words a release engineer signs.
#include "firmware/release_words.h"

#include <QTest>

using namespace tqx;

// Feeds signed comments to parseReleaseWords and expects either a full set of words or an error,
// not both. Refused rows such as a second product or a zero release change one thing in an
// otherwise well-formed comment, so the error text can be tied to one rule. expiry then takes a
// parsed result to releaseExpired, with the day passed in as an argument, so the outcome does not
// hang on the machine's clock.
class TstReleaseWords : public QObject {
    Q_OBJECT

private slots:
    void words_data() {
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<QString>("product"); // empty: refused
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("refusal"); // a part of the error
        QTest::newRow("as signed") << QByteArray("product=TQX520 release=42 version=2.11.0 "
                                                 "expires=2027-06-30")
                                   << "TQX520" << qint64(42) << "";
        QTest::newRow("any order, extra spaces")
            << QByteArray(" expires=2027-06-30  version=2.11.0 release=7 product=TQX-520_b ")
            << "TQX-520_b" << qint64(7) << "";
        // 9007199254740991 needs the qint64 column; a 32-bit int ends at 2147483647.
        QTest::newRow("largest number JSON carries")
            << QByteArray("product=P release=9007199254740991 version=1 expires=2027-01-01") << "P"
            << qint64(9007199254740991) << "";
        QTest::newRow("missing expires")
            << QByteArray("product=P release=1 version=1") << "" << qint64(0) << "no expires=";
        QTest::newRow("missing release") << QByteArray("product=P version=1 expires=2027-01-01")
                                         << "" << qint64(0) << "no release=";
        // The first word, tqx520, has no equals sign, so the comment is refused for its form and
        // not for the words it lacks.
        QTest::newRow("an old free-text comment")
            << QByteArray("tqx520 v2.10 release") << "" << qint64(0) << "not a word of the form";
        QTest::newRow("unknown word")
            << QByteArray("product=P release=1 version=1 expires=2027-01-01 channel=beta") << ""
            << qint64(0) << "\"channel\" is not a word";
        QTest::newRow("two products")
            << QByteArray("product=P product=Q release=1 version=1 expires=2027-01-01") << ""
            << qint64(0) << "\"product\" is given twice";
        QTest::newRow("release zero")
            << QByteArray("product=P release=0 version=1 expires=2027-01-01") << "" << qint64(0)
            << "release=0 is not a whole number";
        QTest::newRow("release past 2^53-1")
            << QByteArray("product=P release=9007199254740992 version=1 expires=2027-01-01") << ""
            << qint64(0) << "is not a whole number";
        QTest::newRow("release negative")
            << QByteArray("product=P release=-3 version=1 expires=2027-01-01") << "" << qint64(0)
            << "is not a whole number";
        // A lenient number reader would take +3 for 3; here the sign alone is enough to refuse it.
        QTest::newRow("release with a sign")
            << QByteArray("product=P release=+3 version=1 expires=2027-01-01") << "" << qint64(0)
            << "is not a whole number";
        // 2027-02-30 has the right shape, but February 2027 has 28 days, so the calendar is
        // checked as well as the form.
        QTest::newRow("day that does not exist")
            << QByteArray("product=P release=1 version=1 expires=2027-02-30") << "" << qint64(0)
            << "is not a day";
        QTest::newRow("day not in ISO form")
            << QByteArray("product=P release=1 version=1 expires=30.06.2027") << "" << qint64(0)
            << "is not a day";
        QTest::newRow("product with a slash")
            << QByteArray("product=a/b release=1 version=1 expires=2027-01-01") << "" << qint64(0)
            << "product=a/b";
        QTest::newRow("empty version")
            << QByteArray("product=P release=1 version= expires=2027-01-01") << "" << qint64(0)
            << "version= needs";
        // The escape ends at [, which is no hex digit, so the version is 1, ESC and [2J. The
        // control byte refuses the whole comment; it is not stripped.
        QTest::newRow("control in the version")
            << QByteArray("product=P release=1 version=1\x1b[2J expires=2027-01-01") << ""
            << qint64(0) << "version= needs";
        QTest::newRow("not UTF-8")
            << QByteArray("product=P release=1 version=\xff expires=2027-01-01") << "" << qint64(0)
            << "not UTF-8";
    }
    void words() {
        QFETCH(QByteArray, comment);
        QFETCH(QString, product);
        QFETCH(qint64, number);
        QFETCH(QString, refusal);
        const ReleaseWordsParse parsed = parseReleaseWords(comment);
        // Accepted rows have an empty refusal, which any text contains; the empty error asserted
        // below is what catches a stray message for them.
        QVERIFY2(parsed.error.contains(refusal), qPrintable(parsed.error));
        // For refused rows the empty product column means that no words may come back, not even
        // those read before the one that failed.
        QCOMPARE(parsed.words.has_value(), product.isEmpty() == false);
        if (parsed.words) {
            QCOMPARE(parsed.words->product, product);
            QCOMPARE(parsed.words->number, number);
            QVERIFY(parsed.error.isEmpty());
        }
    }

    // The expiry day itself may still be loaded; the day after may not.
    void expiry() {
        const ReleaseWords release =
            *parseReleaseWords("product=P release=1 version=1 expires=2027-06-30").words;
        QVERIFY(!releaseExpired(release, QDate(2027, 6, 30)));
        QVERIFY(releaseExpired(release, QDate(2027, 7, 1)));
    }
};

// The moc output is included after this because TstReleaseWords is declared in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TstReleaseWords)
#include "tst_release_words.moc"
