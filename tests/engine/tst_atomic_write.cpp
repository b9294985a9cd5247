// Replacing a file in one step: what ends up where, with which mode, and that nothing is left
// beside it, whether the file is new, kept, behind a symbolic link or cannot be written (no
// folder, a file system that refuses locks, a file size limit).
#include "files/atomic_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace tqx;

namespace {

// A file system without locks (some network ones): flock fails with ENOLCK while this is set.
bool refuseLocks = false;

} // namespace

extern "C" int flock(int fd, int operation) noexcept {
    if (refuseLocks) {
        errno = ENOLCK;
        return -1;
    }
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

class AtomicWriteTest : public QObject {
    Q_OBJECT

private slots:
    void replace_data() {
        QTest::addColumn<QString>("before"); // "", "file" or "link" (to real.txt)
        QTest::addColumn<bool>("keep");      // pass the existing file's stat
        QTest::addColumn<QString>("name");   // what is written, in the folder
        QTest::addColumn<int>("status");     // AtomicWrite::Status
        QTest::addColumn<int>("error");      // errno when not Done
        QTest::addColumn<int>("mode");       // of the written file; -1: not checked
        QTest::addColumn<QString>("fault");  // "", "no locks" or "size limit"
        QTest::newRow("new file, mode less the umask")
            << "" << false << "state" << int(AtomicWrite::Done) << 0 << 0640 << "";
        QTest::newRow("existing file keeps its mode")
            << "file" << true << "state" << int(AtomicWrite::Done) << 0 << 0604 << "";
        QTest::newRow("symbolic link: its file is replaced")
            << "link" << false << "state" << int(AtomicWrite::Done) << 0 << -1 << "";
        QTest::newRow("missing folder") << "" << false << "no-such-folder/state"
                                        << int(AtomicWrite::Failed) << ENOENT << -1 << "";
        QTest::newRow("file system without locks: old file stays, no temporary")
            << "file" << true << "state" << int(AtomicWrite::Failed) << ENOLCK << -1 << "no locks";
        QTest::newRow("content past the file size limit: old file stays, no temporary")
            << "file" << true << "state" << int(AtomicWrite::Failed) << EFBIG << -1 << "size limit";
    }

    void replace() {
        QFETCH(QString, before);
        QFETCH(bool, keep);
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(int, mode);
        QFETCH(QString, fault);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(name);
        const QString real = dir.filePath(QStringLiteral("real.txt"));
        if (before == u"file" || before == u"link") {
            QFile old(before == u"file" ? path : real);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old content\n");
            old.close();
            QVERIFY(::chmod(QFile::encodeName(old.fileName()).constData(), 0604) == 0);
        }
        if (before == u"link") {
            QVERIFY(QFile::link(QStringLiteral("real.txt"), path));
        }
        struct stat existing {};
        QVERIFY(!keep || ::stat(QFile::encodeName(path).constData(), &existing) == 0);

        const QByteArray content =
            fault == u"size limit" ? QByteArray(64 * 1024, 'x') : QByteArray("new content\n");
        struct rlimit sizeLimit {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &sizeLimit) == 0);
        const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        if (fault == u"size limit") {
            const struct rlimit small { 4096, sizeLimit.rlim_max };
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        }
        refuseLocks = fault == u"no locks";
        const mode_t umaskBefore = ::umask(022);
        const AtomicWrite written =
            replaceFileAtomically(path, content, keep ? &existing : nullptr, 0640);
        ::umask(umaskBefore);
        refuseLocks = false;
        ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
        ::signal(SIGXFSZ, oldSignal);

        QCOMPARE(int(written.status), status);
        if (status != AtomicWrite::Done) {
            QCOMPARE(written.error, error);
            if (before == u"file") {
                QFile old(path);
                QVERIFY(old.open(QIODevice::ReadOnly));
                QCOMPARE(old.readAll(), QByteArray("old content\n"));
            } else {
                QVERIFY(!QFileInfo::exists(path));
            }
        } else {
            QVERIFY(written.folderSynced);
            const QString holder = before == u"link" ? real : path;
            QFile now(holder);
            QVERIFY(now.open(QIODevice::ReadOnly));
            QCOMPARE(now.readAll(), QByteArray("new content\n"));
            QCOMPARE(QFileInfo(path).isSymLink(), before == u"link");
            if (mode >= 0) {
                struct stat st {};
                QVERIFY(::stat(QFile::encodeName(holder).constData(), &st) == 0);
                QCOMPARE(int(st.st_mode & 07777), mode);
            }
        }
        // Only what was there and what was written: no temporary file left beside them.
        QStringList expected{QFileInfo(path).fileName()};
        if (before == u"link") {
            expected << QStringLiteral("real.txt");
        }
        if (status != AtomicWrite::Done && before != u"file") {
            expected.clear();
        }
        expected.sort();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name),
                 expected);
    }
};

QTEST_GUILESS_MAIN(AtomicWriteTest)
#include "tst_atomic_write.moc"
