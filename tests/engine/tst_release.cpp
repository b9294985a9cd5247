// A release as its signature's trusted comment names it (the words a release engineer
// signs), and the floor of releases this machine accepted, below which nothing loads.
#include "firmware/release_floor.h"
#include "firmware/release_words.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/wait.h>
#include <unistd.h>

using namespace tqx;

namespace {

// The two helpers read and write whole files; readFile gives an empty array for a file that cannot
// be opened as well as for an empty one. The tests cover two parts of one decision:
// parseReleaseWords turns a signed comment into product, number, version and expiry or into an
// error, and ReleaseFloor keeps the highest accepted number of each product in a text file. The
// floor tests judge both the answers and the file, because a second object or process has only the
// file to go by.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening for writing only empties an existing file. The folder is not created, so a path under a
// folder that is not there yields false.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TstRelease : public QObject {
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
        // Words may come in any order, be set apart by several spaces and have spaces at either
        // end. A product name may hold a hyphen and an underscore, but a slash is refused further
        // down.
        QTest::newRow("any order, extra spaces")
            << QByteArray(" expires=2027-06-30  version=2.11.0 release=7 product=TQX-520_b ")
            << "TQX-520_b" << qint64(7) << "";
        // 2^53 - 1 is the largest whole number a double holds without a neighbour rounding onto
        // it, so a JSON reader keeps it exact. The row with 9007199254740992, one more, is
        // refused.
        QTest::newRow("largest number JSON carries")
            << QByteArray("product=P release=9007199254740991 version=1 expires=2027-01-01") << "P"
            << qint64(9007199254740991) << "";
        QTest::newRow("missing expires")
            << QByteArray("product=P release=1 version=1") << "" << qint64(0) << "no expires=";
        QTest::newRow("missing release") << QByteArray("product=P version=1 expires=2027-01-01")
                                         << "" << qint64(0) << "no release=";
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
        QTest::newRow("release with a sign")
            << QByteArray("product=P release=+3 version=1 expires=2027-01-01") << "" << qint64(0)
            << "is not a whole number";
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
        QVERIFY2(parsed.error.contains(refusal), qPrintable(parsed.error));
        // An empty product column stands for refusal, so words must come back exactly when the
        // column is filled. An accepted parse must also carry no error text, which the search for
        // an empty refusal could not notice.
        QCOMPARE(parsed.words.has_value(), product.isEmpty() == false);
        if (parsed.words) {
            QCOMPARE(parsed.words->product, product);
            QCOMPARE(parsed.words->number, number);
            QVERIFY(parsed.error.isEmpty());
        }
    }

    // The expiry day itself may still be loaded; the day after may not.
    void expiry() {
        // The dereference relies on the comment being well formed. The words are copied out of the
        // temporary parse result, so release stays valid after this statement.
        const ReleaseWords release =
            *parseReleaseWords("product=P release=1 version=1 expires=2027-06-30").words;
        QVERIFY(!releaseExpired(release, QDate(2027, 6, 30)));
        QVERIFY(releaseExpired(release, QDate(2027, 7, 1)));
    }

    // The floor only rises: a lower release is refused, the same one or a higher is taken,
    // and it outlives the object (a new loader process reads it back).
    void floorOnlyRises() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The folder state/ does not exist yet: highest() must answer with no value, and accept()
        // must create the folder.
        const QString path = dir.filePath(QStringLiteral("state/accepted-releases"));
        ReleaseFloor floor(path);
        QVERIFY(!floor.highest(QStringLiteral("TQX520")).highest);
        // accept() answers with an empty string when the release is taken and with the reason when
        // it is not. 41, 42 and 42 again pass; 41 after 42 does not. TQX999 can start at 3 because
        // each product has a floor of its own.
        QCOMPARE(floor.accept(QStringLiteral("TQX520"), 41), QString());
        QCOMPARE(floor.accept(QStringLiteral("TQX520"), 42), QString());
        QCOMPARE(floor.accept(QStringLiteral("TQX520"), 42), QString());
        QCOMPARE(floor.accept(QStringLiteral("TQX999"), 3), QString());
        const QString rollback = floor.accept(QStringLiteral("TQX520"), 41);
        QVERIFY2(rollback.contains(QStringLiteral("going back is refused")), qPrintable(rollback));
        // A second object has nothing in memory from the first, so its 42 and 3 come from the
        // file, and the refused 41 left no trace there.
        const ReleaseFloor again(path);
        QCOMPARE(again.highest(QStringLiteral("TQX520")).highest, std::optional<qint64>(42));
        QCOMPARE(again.highest(QStringLiteral("TQX999")).highest, std::optional<qint64>(3));
        QCOMPARE(readFile(path), QByteArray("TQX520 42\nTQX999 3\n"));
    }

    // A damaged record refuses every release rather than forgetting the floor.
    void damagedFloorFailsClosed() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("accepted-releases"));
        QVERIFY(writeFile(path, "TQX520 forty-two\n"));
        ReleaseFloor floor(path);
        const ReleaseFloor::Reading reading = floor.highest(QStringLiteral("TQX520"));
        QVERIFY2(reading.error.contains(QStringLiteral("damaged at line 1")),
                 qPrintable(reading.error));
        // Release 50 is refused too: the line holds no readable number, so no floor can be shown
        // to lie below it. The file keeps its damaged text, so later loads meet the same refusal
        // and nothing starts the count afresh.
        QVERIFY(!floor.accept(QStringLiteral("TQX520"), 50).isEmpty());
        QCOMPARE(readFile(path), QByteArray("TQX520 forty-two\n"));
    }

    // Loaders that accept at once lose none of each other's products.
    void concurrentAcceptsLoseNothing() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("accepted-releases"));
        constexpr int kWriters = 4;
        constexpr int kReleases = 40;
        QList<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t child = ::fork();
            // The child leaves only through _exit. A normal return or a QVERIFY in it would run
            // the remaining tests a second time and let its copy of dir delete the folder the
            // other writers use.
            if (child == 0) {
                ReleaseFloor floor(path);
                for (int n = 1; n <= kReleases; ++n) {
                    if (!floor.accept(QStringLiteral("P%1").arg(w), n).isEmpty()) {
                        ::_exit(1);
                    }
                }
                ::_exit(0);
            }
            QVERIFY(child > 0);
            children << child;
        }
        for (const pid_t child : children) {
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const ReleaseFloor floor(path);
        for (int w = 0; w < kWriters; ++w) {
            // If one writer put back a file it had read before another's last accept, that other
            // product would be absent or below 40 here.
            QCOMPARE(floor.highest(QStringLiteral("P%1").arg(w)).highest,
                     std::optional<qint64>(kReleases));
        }
    }
};

QTEST_GUILESS_MAIN(TstRelease)
#include "tst_release.moc"
