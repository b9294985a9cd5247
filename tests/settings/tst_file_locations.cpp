// Where the settings file and the traces live: beside the program when it is portable, in
// the user's XDG folders when it is installed; and the folders made for them.
#include "settings/file_locations.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace tqx;

// Checks on real temporary folders how the settings file, trace folder and help document are
// located, and how private folders are made. The rows of decide_data feed decide, which builds a
// small tree, fills a LocationInputs by hand and compares the answer, so those rows do not depend
// on the environment or home of whoever runs them. The last test asks for this process's own
// locations instead, and so depends on the folder the test program is run from.
class FileLocationsTest : public QObject {
    Q_OBJECT

private slots:
    // A settings file already in the program's folder decides first: it makes the layout portable
    // even when the folder is read-only or is the installed one. Without such a file the folder
    // has to be writable and must not be the installed one; otherwise the user's folders are
    // taken.
    void decide_data() {
        QTest::addColumn<bool>("folderWritable");
        QTest::addColumn<bool>("holdsSettings");
        QTest::addColumn<bool>("installedHere");
        QTest::addColumn<QString>("xdgConfig"); // "-" for unset
        QTest::addColumn<bool>("portable");
        QTest::addColumn<QString>("settings"); // relative to the temporary folder
        QTest::addColumn<QString>("traces");
        QTest::addColumn<bool>("siteFallback");
        QTest::newRow("writable folder: beside the program")
            << true << false << false << "-" << true << "bin/TQXLoad.ini"
            << "bin" << false;
        QTest::newRow("read-only folder holding the file: beside the program")
            << false << true << false << "-" << true << "bin/TQXLoad.ini"
            << "bin" << false;
        QTest::newRow("installed folder holding the file: beside the program")
            << true << true << true << "-" << true << "bin/TQXLoad.ini"
            << "bin" << false;
        QTest::newRow("read-only folder: the user's folders")
            << false << false << false << "-" << false << "home/.config/tqxload/TQXLoad.ini"
            << "home/.local/state/tqxload" << true;
        // Write permission alone must not make an installed program portable, or a run as root
        // would put its settings into the system's program folder.
        QTest::newRow("installed folder, even writable (root)")
            << true << false << true << "-" << false << "home/.config/tqxload/TQXLoad.ini"
            << "home/.local/state/tqxload" << true;
        QTest::newRow("XDG folders from the environment")
            << false << false << false << "xdg/config" << false << "xdg/config/tqxload/TQXLoad.ini"
            << "xdg/state/tqxload" << true;
        // Here decide passes "xdg/config" and "xdg/state" without a leading folder, and the
        // expected paths are the same as with both unset.
        QTest::newRow("relative XDG folders are ignored")
            << false << false << false << "relative" << false << "home/.config/tqxload/TQXLoad.ini"
            << "home/.local/state/tqxload" << true;
    }
    void decide() {
        QFETCH(bool, folderWritable);
        QFETCH(bool, holdsSettings);
        QFETCH(bool, installedHere);
        QFETCH(QString, xdgConfig);
        QFETCH(bool, portable);
        QFETCH(QString, settings);
        QFETCH(QString, traces);
        QFETCH(bool, siteFallback);
        QTemporaryDir dir;
        const QString bin = dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkdir(bin));
        if (holdsSettings) {
            QFile f(bin + QStringLiteral("/TQXLoad.ini"));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Without any write bit the folder is read-only also for root.
        QCOMPARE(::chmod(QFile::encodeName(bin).constData(), folderWritable ? 0755 : 0555), 0);
        // Runs also when a failing QCOMPARE returns early. It is declared after dir and so runs
        // before dir is removed; a folder left at 0555 would keep an ordinary user from deleting
        // the file in it.
        auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(bin).constData(), 0755); });

        LocationInputs in;
        in.programFile = bin + QStringLiteral("/tqxload");
        in.home = dir.filePath(QStringLiteral("home"));
        if (xdgConfig == QLatin1String("relative")) {
            // A relative value for both folders; with "-" neither branch runs and both fields stay
            // as LocationInputs creates them.
            in.xdgConfigHome = QStringLiteral("xdg/config");
            in.xdgStateHome = QStringLiteral("xdg/state");
        } else if (xdgConfig != QLatin1String("-")) {
            in.xdgConfigHome = dir.filePath(xdgConfig);
            in.xdgStateHome = dir.filePath(QStringLiteral("xdg/state"));
        }
        // The program counts as installed when this folder is its own. "/usr/bin" is never the
        // temporary bin folder, so it stands for "installed somewhere else".
        in.installedBinDir = installedHere ? bin : QStringLiteral("/usr/bin");
        in.siteSettingsFile = QStringLiteral("/etc/tqxload/TQXLoad.ini");

        const FileLocations where = decideFileLocations(in);
        QCOMPARE(where.layout == FileLayout::Portable, portable);
        QCOMPARE(where.settingsFile, dir.filePath(settings));
        QCOMPARE(where.traceFolder, dir.filePath(traces));
        // The site file is passed in for each row, but comes back only with the user's folders; a
        // portable layout must answer with an empty name.
        QCOMPARE(where.siteSettingsFile,
                 siteFallback ? QStringLiteral("/etc/tqxload/TQXLoad.ini") : QString());
        // Deciding creates nothing.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("home"))));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("xdg"))));
    }

    // Four levels are missing at the start, and each one made on the way must be 0700, not just
    // the last. A folder that already exists counts as success, while a path that leads through a
    // regular file must give false.
    void privateFoldersAreMadeOnDemand() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("home/.local/state/tqxload"));
        QVERIFY(makePrivateFolder(folder));
        for (const QString& made :
             {QStringLiteral("home"), QStringLiteral("home/.local"),
              QStringLiteral("home/.local/state"), QStringLiteral("home/.local/state/tqxload")}) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(dir.filePath(made)).constData(), &st), 0);
            // The mask drops the file type bits that stat puts into st_mode, leaving the
            // permissions to compare.
            QCOMPARE(st.st_mode & 0777, mode_t(0700));
        }
        QVERIFY(makePrivateFolder(folder)); // already there
        const QString file = dir.filePath(QStringLiteral("file"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(!makePrivateFolder(file + QStringLiteral("/below")));
    }

    // Beside the program first, then in the share/tqxload/ of the tree it is installed in.
    void helpDocumentFound() {
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("usr/bin/tqxload"));
        const QString beside = dir.filePath(QStringLiteral("usr/bin/help.html"));
        const QString installed = dir.filePath(QStringLiteral("usr/share/tqxload/help.html"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("usr/bin"))));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("usr/share/tqxload"))));
        const QString name = QStringLiteral("help.html");
        // The three calls go from no file, to the installed one, to both. Creating the installed
        // file first shows that the one beside the program takes over as soon as it exists.
        QCOMPARE(helpDocumentPathFor(program, name), beside); // neither: named where expected
        QFile installedFile(installed);
        QVERIFY(installedFile.open(QIODevice::WriteOnly));
        QCOMPARE(helpDocumentPathFor(program, name), installed);
        QFile besideFile(beside);
        QVERIFY(besideFile.open(QIODevice::WriteOnly));
        QCOMPARE(helpDocumentPathFor(program, name), beside);
    }

    // The test programs run from a writable build folder: the portable layout.
    void thisProcessIsPortable() {
        QCOMPARE(fileLocations().layout, FileLayout::Portable);
        QCOMPARE(fileLocations().settingsFile,
                 QCoreApplication::applicationDirPath() + QStringLiteral("/TQXLoad.ini"));
        // The trace lies in the same folder as the settings here, and is named after the test
        // program with ".trc" added.
        QCOMPARE(traceFilePath(), QCoreApplication::applicationDirPath() +
                                      QStringLiteral("/tst_file_locations.trc"));
    }
};

// Creates a QCoreApplication before the tests run, which applicationDirPath() needs.
QTEST_GUILESS_MAIN(FileLocationsTest)
#include "tst_file_locations.moc"
