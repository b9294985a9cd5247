// The load log rotated while tqxload-ship --follow sends it, every way a log is rotated:
// every record reaches the database, once.
#include "pg_server.h"
#include "record/load_log.h"
#include "settings/loader_settings.h"
#include "ship_run.h"
#include "wait_for.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <sys/file.h>
#include <thread>

using namespace tqx;

// Drives a real tqxload-ship process against a PostgreSQL server started for the whole run. Each
// test takes a fresh database, names its log after it in the shared temporary directory, and
// collects in ids the id of every record it writes. The log is then rotated, copied or cut, and
// the ids are checked against the database, mostly along with what the shipper said on standard
// error. Two of the tests start the shipper once more to see that nothing is left to send. The
// server is shared, so a test that stops it has to start it again.
class TstShipRotation : public QObject {
    Q_OBJECT

    PgServer server_;
    QTemporaryDir dir_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { QVERIFY(server_.stop().isEmpty()); }

    void rotationLosesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("rename") << QStringLiteral("rename");
        QTest::newRow("rename while appending") << QStringLiteral("rename while appending");
        QTest::newRow("copytruncate") << QStringLiteral("copytruncate");
        QTest::newRow("the log's own rotation") << QStringLiteral("own");
    }
    // The first 30 records must arrive before anything is rotated, so the shipper has a place in
    // the log that it could lose. Each branch then rotates in its own way and adds the ids it
    // wrote; the checks after the branches are the same for all rows.
    void rotationLosesNothing() {
        QFETCH(QString, how);
        const QString db = freshDatabase(server_, QStringLiteral("rot"));
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        const QString rotated = log + QStringLiteral(".1");
        QStringList ids = appendRecords(log, 0, 30);
        QProcess follower;
        follower.start(QStringLiteral(TQX_SHIP_PATH),
                       {QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log,
                        QStringLiteral("--follow")});
        QVERIFY(follower.waitForStarted());
        QVERIFY2(waitFor([&] { return loadsIn(server_, db) == 30; }, 30000),
                 qPrintable(follower.readAllStandardError()));

        if (how == u"rename") {
            // The renamed file's last records are not sent yet when the new log begins, and a
            // writer that had it open adds to it after the rename.
            ids += appendRecords(log, 30, 20);
            // An open handle follows the file, not its name: what held writes after the rename
            // lands in .1. Records 70 to 74 therefore stand behind 30 to 49 in the rotated file,
            // while 50 to 69 go to a new file under the old name, 75 records in all.
            QFile held(log);
            QVERIFY(held.open(QIODevice::Append));
            QVERIFY(::flock(held.handle(), LOCK_EX) == 0);
            QVERIFY(QFile::rename(log, rotated));
            QByteArray late;
            for (int n = 70; n < 75; ++n) {
                const LoadRecord r = makeRecord(n);
                ids << r.id;
                late += formatLoadRecord(r);
            }
            QCOMPARE(held.write(late), late.size());
            // QFile buffers its writes. Without the flush the bytes could reach the file only at
            // close, after the lock is gone.
            QVERIFY(held.flush());
            ::flock(held.handle(), LOCK_UN);
            held.close();
            ids += appendRecords(log, 50, 20);
        } else if (how == u"rename while appending") {
            QStringList written;
            // 150 appends with a sleep of 4 ms after each take at least 600 ms, so the rename
            // after 300 ms comes while the thread is still writing.
            std::thread writer([&log, &written] {
                for (int n = 100; n < 250; ++n) {
                    written += appendRecords(log, n, 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(4));
                }
            });
            QTest::qWait(300);
            const bool renamed = QFile::rename(log, rotated);
            writer.join();
            // Checked only after the join: a failing QVERIFY returns from the test, and destroying
            // a std::thread that is still joinable ends the whole process. The list of written ids
            // is likewise read only once the thread is done with it.
            QVERIFY(renamed);
            QCOMPARE(written.size(), 150);
            ids += written;
        } else if (how == u"copytruncate") {
            ids += appendRecords(log, 30, 20);
            // The copy has to come before the cut: if the shipper has not read records 30 to 49
            // yet, .1 is the only place that still has them. Unlike after a rename, the log stays
            // the same file and grows again from size 0.
            QVERIFY(QFile::copy(log, rotated));
            QVERIFY(QFile::resize(log, 0));
            ids += appendRecords(log, 50, 20);
        } else {
            // About twenty records a file: it rotates whenever the shipper has moved on.
            const qint64 saved = LoadLogRotateBytes;
            // The limit is a global that other tests use too, so it is put back before a check can
            // leave the test. Twelve rounds of ten write 120 records, enough at about twenty a
            // file for several rotations, and the existence of .1 below proves that at least one
            // took place.
            LoadLogRotateBytes = 16 * 1024;
            for (int round = 0; round < 12; ++round) {
                ids += appendRecords(log, 300 + round * 10, 10);
                QTest::qWait(250);
            }
            LoadLogRotateBytes = saved;
            QVERIFY(QFile::exists(rotated));
        }
        // The result is kept, not checked at once: the follower is stopped first so that its whole
        // standard error can go into the failure message.
        const bool arrived = waitFor([&] { return loadsIn(server_, db) == ids.size(); }, 60000);
        follower.terminate();
        QVERIFY(follower.waitForFinished(10000));
        const QString err = QString::fromLocal8Bit(follower.readAllStandardError());
        QVERIFY2(arrived, qPrintable(QStringLiteral("%1 of %2 arrived\n%3")
                                         .arg(loadsIn(server_, db))
                                         .arg(ids.size())
                                         .arg(err)));
        // The count alone does not say which records arrived, hence the look at the ids.
        QVERIFY2(allThere(server_, db, ids), qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("may not have been sent")), qPrintable(err));
        // Only the cut log has a copy to report, and it is reported once; a renamed file must not
        // be taken for one.
        QCOMPARE(err.count(QStringLiteral("copied to")), how == u"copytruncate" ? 1 : 0);

        // Started again, it knows where it is: nothing is sent twice.
        const Run again =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QVERIFY2(again.exit == 0, qPrintable(again.err));
        QVERIFY2(again.out.contains(QStringLiteral(": 0 records sent; the log is sent")),
                 qPrintable(again.out + again.err));
    }

    // Rotated files from before any shipper ran are sent too, and from the shipper's first
    // start, even one that cannot reach its database, the log's own rotation keeps them.
    void rotatedBeforeAnyShipper() {
        const QString db = freshDatabase(server_, QStringLiteral("first"));
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        const QString dated = log + QStringLiteral("-20260301");
        // Three files result, oldest first: the dated one with records 0 to 2, .1 with 10 to 19
        // and the log with 20 to 24. With record 30, appended later, 19 records must be in the
        // database at the end.
        QStringList ids = appendRecords(dated, 0, 3);
        QFile old(dated);
        // setFileTime works only on an open file, and ReadWrite opens it without emptying it. The
        // file was written a moment ago, so it is given the age of one rotated two days before.
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::currentDateTime().addDays(-2),
                                QFileDevice::FileModificationTime));
        old.close();
        ids += appendRecords(log, 10, 10);
        QVERIFY(QFile::rename(log, log + QStringLiteral(".1")));
        ids += appendRecords(log, 20, 5);

        const Run away = ship({QStringLiteral("--db"), server_.conninfo(QStringLiteral("nosuch")),
                               QStringLiteral("--log"), log});
        QCOMPARE(away.exit, 1);
        const qint64 rotatedSize = QFileInfo(log + QStringLiteral(".1")).size();
        const qint64 saved = LoadLogRotateBytes;
        // Five records, at about twenty to 16 KB, are well past 1024 bytes, so this append is due
        // to rotate the log. If it did, .1 would no longer be the file with ten records and its
        // size would change.
        LoadLogRotateBytes = 1024;
        ids += appendRecords(log, 30, 1);
        LoadLogRotateBytes = saved;
        QCOMPARE(QFileInfo(log + QStringLiteral(".1")).size(), rotatedSize);

        const Run run =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QVERIFY(allThere(server_, db, ids));
    }

    // logrotate's weekly run with compress and delaycompress: the first rotated file is
    // compressed at the next run (.1 becomes .2.gz), the log becomes .1. With rotate 1 the
    // older file is removed instead.
    static bool rotateDelayCompress(const QString& log, bool keepOne = false) {
        const QString one = log + QStringLiteral(".1");
        const QString two = log + QStringLiteral(".2");
        // QFile::rename does not overwrite, so .1 has to make way before the log can take its
        // name. On the first call there is no .1 and only the last rename happens; after a
        // successful call there is no log until the next append.
        if (QFile::exists(one)) {
            if (keepOne ? !QFile::remove(one)
                        : !QFile::rename(one, two) ||
                              QProcess::execute(QStringLiteral("gzip"),
                                                {QStringLiteral("-n"), two}) != 0) {
                return false;
            }
        }
        return QFile::rename(log, one);
    }

    // Two rotations before the shipper comes back, the older file compressed (or removed)
    // meanwhile: the file in between is sent whole, the one gone is named once.
    void twoRotations_data() {
        QTest::addColumn<bool>("outage");
        QTest::addColumn<bool>("keepOne"); // logrotate's rotate 1: the older file is removed
        QTest::addColumn<QString>("told"); // once, when stopped
        QTest::newRow("two rotations while stopped") << false << false << QStringLiteral(".2.gz");
        QTest::newRow("two rotations during an outage") << true << false << QString();
        QTest::newRow("two rotations while stopped, the older file removed")
            << false << true << QStringLiteral("rotated away and removed");
    }
    // Stopped: records 0 to 9 are sent, then 20 go into the second file and 20 into the third, so
    // the next run sends 40 and names the lost first file once. Outage: the follower stays up
    // without its database, the first file gets five more records, and all 55 must arrive.
    void twoRotations() {
        QFETCH(bool, outage);
        QFETCH(bool, keepOne);
        QFETCH(QString, told);
        const QString db = freshDatabase(server_, QStringLiteral("twice"));
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        const QStringList args{QStringLiteral("--db"), server_.conninfo(db),
                               QStringLiteral("--log"), log};
        QStringList ids = appendRecords(log, 0, 10);
        QProcess follower;
        if (outage) {
            follower.start(QStringLiteral(TQX_SHIP_PATH),
                           args + QStringList{QStringLiteral("--follow")});
            QVERIFY(follower.waitForStarted());
            QVERIFY(waitFor([&] { return loadsIn(server_, db) == 10; }, 30000));
            // Down while the first week still grows: the shipper holds that file throughout.
            QVERIFY(server_.stop().isEmpty());
            ids += appendRecords(log, 10, 5);
            QTest::qWait(1500);
        } else {
            const Run first = ship(args);
            QVERIFY2(first.exit == 0, qPrintable(first.err));
        }
        QVERIFY(rotateDelayCompress(log, keepOne));
        ids += appendRecords(log, 100, 20);
        // Gives the running follower time to notice this rotation before the next one compresses
        // the file. A stopped shipper has nothing to notice.
        QTest::qWait(outage ? 1500 : 0);
        QVERIFY(rotateDelayCompress(log, keepOne));
        QCOMPARE(QFile::exists(log + QStringLiteral(".2.gz")), !keepOne);
        ids += appendRecords(log, 200, 20);

        QString err;
        if (outage) {
            QTest::qWait(1500);
            QVERIFY(server_.start().isEmpty());
            const bool arrived = waitFor([&] { return loadsIn(server_, db) == ids.size(); }, 60000);
            follower.terminate();
            QVERIFY(follower.waitForFinished(10000));
            err = QString::fromLocal8Bit(follower.readAllStandardError());
            QVERIFY2(arrived, qPrintable(QStringLiteral("%1 of %2 arrived\n%3")
                                             .arg(loadsIn(server_, db))
                                             .arg(ids.size())
                                             .arg(err)));
            // It read that week to its end before it was compressed: nothing to name.
            QVERIFY2(!err.contains(QStringLiteral(".2.gz")), qPrintable(err));
        } else {
            const Run run = ship(args);
            err = run.err;
            QVERIFY2(run.exit == 0, qPrintable(run.err));
            QVERIFY2(run.out.contains(QStringLiteral(": 40 records sent")),
                     qPrintable(run.out + run.err));
            QCOMPARE(err.count(told), 1);
            QVERIFY2(err.contains(QStringLiteral("after line 10")), qPrintable(err));
        }
        QVERIFY2(allThere(server_, db, ids), qPrintable(err));

        const Run again = ship(args);
        QVERIFY2(again.exit == 0, qPrintable(again.err));
        QVERIFY2(again.out.contains(QStringLiteral(": 0 records sent; the log is sent")),
                 qPrintable(again.out + again.err));
        // The run before has already named the compressed file; it must not be named again.
        QVERIFY2(!again.err.contains(QStringLiteral(".gz")), qPrintable(again.err));
    }

    // A log cut with no copy beside it: said once, with what may be missing, never silently.
    void cutWithoutCopyIsTold() {
        const QString db = freshDatabase(server_, QStringLiteral("cut"));
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        QStringList ids = appendRecords(log, 0, 10);
        QCOMPARE(
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log}).exit,
            0);
        // The log is now shorter than what was already sent from it, and there is no .1 to take a
        // remainder from. The three new records must go out all the same, and exit code 0 shows
        // that the cut is reported without failing the run.
        QVERIFY(QFile::resize(log, 0));
        ids += appendRecords(log, 10, 3);
        const Run run =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QCOMPARE(run.exit, 0);
        QCOMPARE(run.err.count(QStringLiteral("cut short")), 1);
        QVERIFY2(run.err.contains(QStringLiteral("may not have been sent")), qPrintable(run.err));
        QVERIFY(allThere(server_, db, ids));
    }
};

QTEST_GUILESS_MAIN(TstShipRotation)
#include "tst_ship_rotation.moc"
