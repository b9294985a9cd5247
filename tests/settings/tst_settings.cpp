// The settings file: the integer rule, reading and writing real files, the load settings
// beside the executable, and the port map.
#include "settings/loader_settings.h"
#include "settings/port_map.h"
#include "settings/settings_error.h"
#include "settings/settings_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace tqx;

namespace {

// Drives the settings store, the integer parser, the loader's global settings and the port map
// against real files, and mostly compares exact bytes. Most tests work in a temporary folder of
// their own; those that go through ReadSettings, WriteSettings or the one-argument deviceForPort
// share the file beside the executable, which is removed after each test. The marker defined here
// stands for "there is no file", both as a row's input and as the result of reading, so a missing
// file and an empty one never compare equal.
const QByteArray kNoFile = QByteArrayLiteral("<no file>");

// A failed check in here returns from this helper only: the test is marked as failed, but its
// caller goes on. The file is closed on return, so the content is out of QFile's buffer before the
// store opens the same path.
void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(content), content.size());
}

QByteArray fileContent(const QString& path) {
    // A file that exists but cannot be opened, or a folder, gives kNoFile as well.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : kNoFile;
}

// Every entry of a folder with its content: "left as it was" includes no stray temporary file.
QMap<QString, QByteArray> folderSnapshot(const QString& dir) {
    QMap<QString, QByteArray> snapshot;
    // The Hidden and System flags bring in dot files and special files, which a plain listing
    // would pass over.
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        snapshot.insert(name, fileContent(dir + QLatin1Char('/') + name));
    }
    return snapshot;
}

// The message of the SettingsError `write` throws, or "<no error>".
QString errorOf(const std::function<void()>& write) {
    // Another type of exception is not caught here and goes on to the test framework. The "<no
    // error>" text makes a write that wrongly succeeds show up as a plain difference in the
    // compared messages.
    try {
        write();
    } catch (const SettingsError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

// Each test stands alone, except that some share the file beside the executable and the loader's
// globals. Those tests set the globals or write the file themselves before they check anything.
class SettingsTest : public QObject {
    Q_OBJECT

private:
    // Worked out here without the code under test; settingsLiveBesideTheExecutable checks that
    // settingsFilePath() gives the same path.
    QString besideExecutable() const {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/TQXLoad.ini");
    }

private slots:
    // Qt Test calls this after each test function and after each data row. One test leaves the
    // file read-only, so the write permission is given back before the removal. Most tests never
    // make this file; both calls then fail quietly, and their results are not looked at.
    void cleanup() {
        QFile::setPermissions(besideExecutable(), QFile::ReadOwner | QFile::WriteOwner);
        QFile::remove(besideExecutable());
    }

    // The accepted form is leading spaces, then either an optional sign with decimal digits or one
    // of the prefixes 0x, 0X, $, x and X with hexadecimal digits, and nothing after the last
    // digit. Decimal numbers must fit a signed 32-bit integer; hexadecimal ones may use all 32
    // bits and are taken as a bit pattern.
    void integerRule_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::optional<qint32>>("expected");
        // An empty optional, which is different from a parsed 0.
        const std::optional<qint32> invalid;
        auto row = [](const char* name, const QByteArray& text, std::optional<qint32> expected) {
            QTest::newRow(name) << text << expected;
        };
        row("decimal", "3", 3);
        row("plus", "+3", 3);
        row("minus", "-3", -3);
        row("0x", "0x3", 3);
        row("0X", "0X3", 3);
        row("dollar", "$3", 3);
        row("x", "x3", 3);
        row("X", "X3", 3);
        row("hex 0x10", "0x10", 16);
        row("hex digits both cases", "$aBcD", 0xABCD);
        row("leading spaces", "   42", 42);
        row("leading spaces before hex", "  $10", 16);
        row("zero", "0", 0);
        // Leading zeros do not count towards a digit limit: sixteen digits still give 12.
        row("leading zeros decimal", "0000000000000012", 12);
        // The zeros are passed over here as well, and the remaining 0xFFFFFFFF has all 32 bits
        // set, which is -1 as a signed number.
        row("leading zeros hex", "0x000000000FFFFFFFF", -1);
        row("max", "2147483647", 2147483647);
        // Written as a subtraction because 2147483648 does not fit an int, so the literal with a
        // minus before it would have a wider type.
        row("min", "-2147483648", -2147483647 - 1);
        row("hex all ones", "0xFFFFFFFF", -1);
        // The highest bit alone is the sign bit, so the hexadecimal form reaches the minimum
        // without a minus sign.
        row("hex sign bit", "$80000000", -2147483647 - 1);
        row("hex largest positive", "0x7fffffff", 2147483647);
        row("one above max", "2147483648", invalid);
        row("one below min", "-2147483649", invalid);
        row("ten digits over", "9999999999", invalid);
        // 4294967299 is 2^32 + 3. Arithmetic that wraps at 32 bits would accept it as 3, so the
        // overflow has to be noticed while the digits are added up.
        row("would wrap past 32 bits", "4294967299", invalid);
        row("negative would wrap", "-4294967299", invalid);
        // The value is 2^32, whose low 32 bits are all zero; it must be refused and not become 0.
        row("hex nine digits", "0x100000000", invalid);
        row("trailing letter", "3a", invalid);
        row("word", "three", invalid);
        row("plus alone", "+", invalid);
        row("minus alone", "-", invalid);
        row("blank after sign", "- 3", invalid);
        // A sign belongs to decimal numbers only, so -3 is written in hexadecimal as 0xFFFFFFFD.
        row("sign before hex", "-0x3", invalid);
        row("plus before dollar", "+$3", invalid);
        row("prefix alone 0x", "0x", invalid);
        row("prefix alone dollar", "$", invalid);
        row("bad hex digit", "0x1g", invalid);
        row("empty", "", invalid);
        row("spaces only", "   ", invalid);
        row("tab not skipped", "\t3", invalid);
        // Spaces are skipped at the front but not at the end; the store's own trimming of values
        // takes place before this rule sees them.
        row("trailing blank", "3 ", invalid);
        row("inner blank", "1 2", invalid);
        row("double sign", "--3", invalid);
    }
    void integerRule() {
        QFETCH(QByteArray, text);
        QFETCH(std::optional<qint32>, expected);
        // Two optionals are equal when both are empty or both hold the same number, so an invalid
        // text cannot pass as 0.
        QCOMPARE(parseIniInteger(text), expected);
    }

    // Each row gives the whole file, the names asked for and the expected bytes. The text
    // "<default>" occurs in none of the files, so getting it back proves that the key was not
    // found.
    void read_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray settings = "[Settings]\nPort=3\nBaudRate=115200\nFilename=c:\\fw a.txt\n";
        auto row = [](const char* name, const QByteArray& file, const QByteArray& section,
                      const QByteArray& key, const QByteArray& expected) {
            QTest::newRow(name) << file << section << key << expected;
        };
        row("missing file", kNoFile, "Settings", "Port", "<default>");
        row("present", settings, "Settings", "Filename", "c:\\fw a.txt");
        row("missing section", settings, "Other", "Port", "<default>");
        row("missing key", settings, "Settings", "Speed", "<default>");
        // The default is for a missing key. A key with nothing after its equals sign was set to
        // empty on purpose, and reads as empty.
        row("empty value is not the default", "[Settings]\nFilename=\n", "Settings", "Filename",
            "");
        row("names ignore letter case", settings, "sETTINGS", "FILENAME", "c:\\fw a.txt");
        row("crlf", "[Settings]\r\nPort=3\r\nFilename=a b\r\n", "Settings", "Filename", "a b");
        row("crlf last line without end", "[Settings]\r\nFilename=a b", "Settings", "Filename",
            "a b");
        row("blanks around names and values", "  [ Settings ]  \n\t Filename \t=  a  b \t\n",
            "Settings", "Filename", "a  b");
        // Blanks outside the quotes are trimmed first, then one matching pair of quotes is taken
        // off. What was between them stays, including its blanks.
        row("quotes removed", "[Settings]\nFilename=\" a \"\n", "Settings", "Filename", " a ");
        row("unmatched quote kept", "[Settings]\nFilename=\"a'\n", "Settings", "Filename", "\"a'");
        row("first of duplicate keys", "[S]\nK=1\nk=2\n", "S", "K", "1");
        // The search goes on past [T] into the second [S], so a key found there counts as if both
        // parts were one section.
        row("repeated section reads as one", "[S]\nA=1\n[T]\nK=2\n[S]\nK=3\n", "S", "K", "3");
        row("key of another section", "[S]\nA=1\n[T]\nK=2\n", "S", "K", "<default>");
        row("key before any section", "K=1\n[S]\nA=2\n", "S", "K", "<default>");
        row("comment is no key", "[S]\n;K=1\n#K=2\nK=3\n", "S", "K", "3");
        row("first equals splits", "[S]\nK=a=b\n", "S", "K", "a=b");
        // The three bytes before the bracket must be skipped, or the first line would not be
        // recognised as a section header.
        row("byte order mark", "\xEF\xBB\xBF[S]\nK=1\n", "S", "K", "1");
        row("8-bit bytes unchanged", "[S]\nK=caf\xE9\n", "S", "K", "caf\xE9");
        row("2047 kept", "[S]\nK=" + QByteArray(2047, 'a') + "\n", "S", "K", QByteArray(2047, 'a'));
        // One byte over the limit: the value has 2048 bytes, and the final "b" is what gets
        // dropped.
        row("2048 cut to 2047", "[S]\nK=" + QByteArray(2047, 'a') + "b\n", "S", "K",
            QByteArray(2047, 'a'));
        row("long value cut", "[S]\nK=" + QByteArray(5000, 'c') + "\nL=1\n", "S", "K",
            QByteArray(2047, 'c'));
    }
    void read() {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        if (file != kNoFile) {
            writeFile(path, file);
        }
        const SettingsStore store(path);
        QCOMPARE(store.readText(section, key, "<default>"), expected);
        QCOMPARE(fileContent(path), file); // reading changes nothing, creates nothing
    }

    // Each call passes a different default, so the result shows whether the file or that very
    // call's default was used. "0x10" gives 16, while "fast" and the empty text are invalid and
    // fall back.
    void readIntegerUsesTheRule() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        writeFile(path, "[Settings]\nPort=0x10\nBaudRate=fast\nFilename=\n");
        const SettingsStore store(path);
        QCOMPARE(store.readInteger("Settings", "Port", 1), 16);
        QCOMPARE(store.readInteger("Settings", "BaudRate", 38400), 38400);
        QCOMPARE(store.readInteger("Settings", "Filename", 7), 7); // empty is invalid
        QCOMPARE(store.readInteger("Settings", "Missing", 9), 9);
    }

    void unreadableFileGivesDefaults() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        // This fails for root too, where taking away the read permission would not.
        QVERIFY(QDir().mkdir(path)); // a folder where the file should be cannot be read
        const SettingsStore store(path);
        QCOMPARE(store.readText("Settings", "Filename", "d"), QByteArray("d"));
        QCOMPARE(store.readInteger("Settings", "Port", 1), 1);
    }

    // Each row holds the file before and after one write, byte for byte, so a change to a comment,
    // a blank line or a line ending elsewhere in the file also fails.
    void write_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("after");
        auto row = [](const char* name, const QByteArray& before, const QByteArray& section,
                      const QByteArray& key, const QByteArray& value, const QByteArray& after) {
            QTest::newRow(name) << before << section << key << value << after;
        };
        row("new file", kNoFile, "Settings", "Port", "3", "[Settings]\nPort=3\n");
        row("empty file", "", "Settings", "Port", "3", "[Settings]\nPort=3\n");
        row("replaced in place, crlf kept", "; mine\r\n[Settings]\r\nPort=1\r\nBaudRate=9600\r\n",
            "Settings", "Port", "4", "; mine\r\n[Settings]\r\nPort=4\r\nBaudRate=9600\r\n");
        // The whole line is rebuilt from the name given by the caller, so "  port =  1 " becomes
        // "Port=2". The section header keeps the spelling found in the file.
        row("replaced whatever its case and blanks", "[settings]\n  port =  1 \nX=y\n", "Settings",
            "Port", "2", "[settings]\nPort=2\nX=y\n");
        // Reading takes the first duplicate as well, so the new value is the one read back.
        row("only the first duplicate replaced", "[S]\nK=1\nK=2\n", "S", "K", "9",
            "[S]\nK=9\nK=2\n");
        // The new line goes directly after "Port=1", before the comment and the blank line, so
        // these stay next to the section they precede.
        row("added after the section's last entry", "[Settings]\nPort=1\n; note\n\n[Other]\nA=1\n",
            "Settings", "BaudRate", "115200",
            "[Settings]\nPort=1\nBaudRate=115200\n; note\n\n[Other]\nA=1\n");
        row("added to an empty section", "[Settings]\n\n[Other]\n", "Settings", "Port", "1",
            "[Settings]\nPort=1\n\n[Other]\n");
        // The key goes into the first [S], after A=1, though the second [S] is the one nearer the
        // end of the file.
        row("added to the first of repeated sections", "[S]\nA=1\n[T]\n[S]\nB=2\n", "S", "K", "3",
            "[S]\nA=1\nK=3\n[T]\n[S]\nB=2\n");
        // The last line is completed first, or the two entries would run together as
        // "Port=1BaudRate=38400". Both new line ends are CRLF, like those already in the file.
        row("added to last line without end", "[Settings]\r\nPort=1", "Settings", "BaudRate",
            "38400", "[Settings]\r\nPort=1\r\nBaudRate=38400\r\n");
        row("section added at the end", "[Other]\nA=1\n", "Settings", "Port", "1",
            "[Other]\nA=1\n\n[Settings]\nPort=1\n");
        // The file already ends with a blank line, so no second one is put before the new section.
        row("section added after a blank line", "[Other]\r\nA=1\r\n\r\n", "Settings", "Port", "1",
            "[Other]\r\nA=1\r\n\r\n[Settings]\r\nPort=1\r\n");
        row("section added after last line without end", "A=1", "Settings", "Port", "1",
            "A=1\n\n[Settings]\nPort=1\n");
        row("byte order mark kept", "\xEF\xBB\xBF[S]\nK=1\n", "S", "K", "2",
            "\xEF\xBB\xBF[S]\nK=2\n");
        // Reading trims blanks at both ends, so without the quotes " a b " would come back as "a
        // b".
        row("blanks at the ends quoted", "[S]\n", "S", "K", " a b ", "[S]\nK=\" a b \"\n");
        // Reading removes one matching pair of quotes. Stored bare, 'a' would come back as a; with
        // the outer pair only that pair is lost.
        row("quoted text quoted again", "[S]\n", "S", "K", "'a'", "[S]\nK=\"'a'\"\n");
        row("inner blanks plain", "[S]\n", "S", "K", "a b", "[S]\nK=a b\n");
    }
    void write() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        if (before != kNoFile) {
            writeFile(path, before);
        }
        SettingsStore store(path);
        // Three things are checked after this one write: the exact bytes, that the value reads
        // back unchanged, and that no temporary file is left in the folder.
        store.writeText(section, key, value);
        QCOMPARE(fileContent(path), after);
        QCOMPARE(store.readText(section, key, "<default>"), value);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("TQXLoad.ini")});
    }

    void writeIntegerIsDecimal() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        writeFile(path, "[Settings]\nPort=0x10\n");
        SettingsStore store(path);
        // The old text "0x10" is read as 16 and written back as "16", so the notation is not kept
        // while the number is.
        store.writeInteger("Settings", "Port", store.readInteger("Settings", "Port", 1));
        store.writeInteger("Settings", "Min", -2147483647 - 1);
        QCOMPARE(fileContent(path), QByteArray("[Settings]\nPort=16\nMin=-2147483648\n"));
    }

    // Values that the file format could damage: blanks and quotes that reading would strip,
    // characters with a meaning elsewhere in the file, and bytes outside ASCII.
    void roundTrip_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("windows path")
            << QByteArray("o:\\vo projects\\kfr270\\download\\pelora.txt");
        QTest::newRow("blanks at both ends") << QByteArray(" \ta b\t ");
        QTest::newRow("blank only") << QByteArray(" ");
        QTest::newRow("double quoted") << QByteArray("\"x\"");
        QTest::newRow("single quote alone") << QByteArray("'");
        // These marks have a meaning at the start of a line or before the first equals sign.
        // Behind "Filename=" they are ordinary text and need no quotes.
        QTest::newRow("equals and comment marks") << QByteArray(";a=b#[c]");
        QTest::newRow("8-bit bytes") << QByteArray("\xE9\xFF\x80");
        // The longest value that reading gives back whole.
        QTest::newRow("2047 bytes") << QByteArray(2047, 'z');
    }
    void roundTrip() {
        QFETCH(QByteArray, value);
        QTemporaryDir dir;
        SettingsStore store(dir.filePath(QStringLiteral("TQXLoad.ini")));
        // The first write makes the tested value replace an existing line rather than start a new
        // one. The later write of "After" has to read the file with that value in it and write it
        // again, so damage to the lines around it would show.
        store.writeText("Settings", "Filename", "first");
        store.writeText("Settings", "Filename", value);
        store.writeText("Settings", "After", "x");
        QCOMPARE(store.readText("Settings", "Filename", "<default>"), value);
        QCOMPARE(store.readText("Settings", "After", "<default>"), QByteArray("x"));
    }

    // The new content goes to a new file that replaces the old one: a second name of the old
    // file still shows the old content, whole.
    void writeReplacesTheFileKeepingPermissions() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        const QString oldName = dir.filePath(QStringLiteral("old"));
        writeFile(path, "[S]\nK=1\n");
        // A hard link is a second name for the same file on disk. Replacing the file by renaming
        // moves just one of the two names to the new content.
        QCOMPARE(
            ::link(QFile::encodeName(path).constData(), QFile::encodeName(oldName).constData()), 0);
        // Readable by the group but not by others, so a new file that merely took the usual
        // default permissions would be noticed.
        const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
        QVERIFY(QFile::setPermissions(path, mode));
        SettingsStore(path).writeText("S", "K", "2");
        QCOMPARE(fileContent(path), QByteArray("[S]\nK=2\n"));
        QCOMPARE(fileContent(oldName), QByteArray("[S]\nK=1\n"));
        // QFile also reports what the current user may do, in the two User flags. They were not
        // part of the mode that was set, so they are masked out before comparing.
        QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), mode);
    }

    // A folder the user cannot write to, with a file the user can: the file itself is
    // rewritten (its other name sees the new content), where a writable folder gets a new file.
    void inPlaceWhenOnlyTheFileIsWritable() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        const QString otherName = dir.filePath(QStringLiteral("other"));
        // The old content is far longer than the new one. Rewriting in place without cutting the
        // file to its new length would leave a tail of "o" bytes behind.
        writeFile(path, "[Settings]\nPort=1\nFilename=" + QByteArray(3000, 'o') + "\n");
        QCOMPARE(
            ::link(QFile::encodeName(path).constData(), QFile::encodeName(otherName).constData()),
            0);
        const auto folderMode = QFile::permissions(dir.path());
        // The folder can still be listed and entered, but no file can be created or renamed in it,
        // which rules out replacing the file.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        // Gives the folder its write permission back before dir is destroyed, which otherwise
        // could not delete the two files.
        auto restore = qScopeGuard([&] { QFile::setPermissions(dir.path(), folderMode); });

        SettingsStore(path).writeEntries("Settings", {{"Port", "2"}, {"Filename", "short"}});
        const QByteArray expected = "[Settings]\nPort=2\nFilename=short\n";
        QCOMPARE(fileContent(path), expected);
        // The other name shows the new content, which proves that the same file was written and
        // not replaced.
        QCOMPARE(fileContent(otherName), expected);
        QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        // The extra parentheses keep the macro from taking the commas inside the braces as
        // separators between its arguments.
        QCOMPARE(names, (QStringList{QStringLiteral("TQXLoad.ini"), QStringLiteral("other")}));
    }

    // sudo after a normal run must not take the file away from its user.
    void ownerGroupAndModeKeptWhenRootSaves() {
        // Only root may give a file to another user, so an ordinary run skips this test.
        if (::geteuid() != 0) {
            QSKIP("needs root to hand the file to another user");
        }
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        writeFile(path, "[Settings]\nPort=1\n");
        const QByteArray encoded = QFile::encodeName(path);
        QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(encoded.constData(), 0640), 0);
        // Root's save puts a new file in place of the old one, and that file would belong to root
        // unless owner, group and mode were carried over.
        SettingsStore(path).writeEntries("Settings", {{"Port", "3"}, {"BaudRate", "115200"}});
        struct stat st {};
        QCOMPARE(::stat(encoded.constData(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(65534));
        QCOMPARE(st.st_gid, gid_t(65534));
        // The wider mask also covers the set-user, set-group and sticky bits, so one set by
        // mistake would fail here.
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(fileContent(path), QByteArray("[Settings]\nPort=3\nBaudRate=115200\n"));
    }

    // What a killed save left is removed by the next save; a save still running keeps its
    // (locked) temporary file, and files that only look alike are no business of ours.
    void leftTemporaryFilesRemoved() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        // A temporary file is known by the settings file's name, ".save-" and exactly six
        // characters. "Ab3xY9" fits and is unlocked, so it must go; "running" has seven characters
        // and "toolong1" eight, so both stay.
        writeFile(dir.filePath(QStringLiteral("TQXLoad.ini.save-Ab3xY9")), "[Settings]\nPo");
        writeFile(dir.filePath(QStringLiteral("TQXLoad.ini.save-running")), "");
        writeFile(dir.filePath(QStringLiteral("TQXLoad.ini.backup")), "mine");
        writeFile(dir.filePath(QStringLiteral("TQXLoad.ini.save-toolong1")), "mine too");
        QFile running(dir.filePath(QStringLiteral("TQXLoad.ini.save-runnin")));
        QVERIFY(running.open(QIODevice::WriteOnly));
        // The lock belongs to this one opening of the file. When the store opens the same file
        // again, even in this process, it meets the lock just as it would that of another running
        // save.
        QCOMPARE(::flock(running.handle(), LOCK_EX), 0);

        SettingsStore(path).writeText("Settings", "Port", "2");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"TQXLoad.ini", "TQXLoad.ini.backup", "TQXLoad.ini.save-runnin",
                              "TQXLoad.ini.save-running", "TQXLoad.ini.save-toolong1"}));
        // Closing the file drops the lock, so the next save sees "runnin", with its six
        // characters, as left behind and removes it.
        running.close();
        SettingsStore(path).writeText("Settings", "Port", "3");
        QVERIFY(!QFile::exists(running.fileName()));
    }

    // Nothing that is not a small regular file is read, written or waited for.
    void refusedFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fifo") << "fifo"
                              << "it is not a regular file";
        QTest::newRow("device") << "device"
                                << "it is not a regular file";
        QTest::newRow("folder") << "folder"
                                << "it is not a regular file";
        QTest::newRow("over 1 MiB") << "large"
                                    << "it is larger than 1 MiB, so not a settings file";
    }
    // Reading and writing are both tried on the same path. Reading falls back to the default and
    // reports why; writing throws the same reason, and the odd file is still the only entry in the
    // folder.
    void refusedFiles() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        const QByteArray encoded = QFile::encodeName(path);
        if (kind == "fifo") {
            // Opening a FIFO normally waits for the other side, and nobody opens it here, so the
            // test would hang if the store opened it in the ordinary way.
            QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        } else if (kind == "device") {
            // The link leads to a device that never reaches its end, so the check has to look at
            // the link's target before reading until the end of the file.
            QCOMPARE(::symlink("/dev/zero", encoded.constData()), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(path));
        } else {
            // The two lines at the front would give port 7 if the file were read after all. They
            // also push the size 18 bytes over 1 MiB.
            writeFile(path, "[Settings]\nPort=7\n" + QByteArray(1024 * 1024, ';'));
        }
        const SettingsStore store(path);
        QCOMPARE(store.readInteger("Settings", "Port", 1), 1);
        const std::optional<SettingsReadProblem> problem = store.readProblem();
        QVERIFY(problem.has_value());
        QCOMPARE(problem->path, path);
        QCOMPARE(problem->reason, reason);
        // The message for the user is built from the path and reason of the store's problem, so it
        // names the cause and says that the defaults apply.
        QCOMPARE(unreadableSettingsMessage(store),
                 QStringLiteral("The settings file %1 cannot be read (%2); the defaults are used.")
                     .arg(path, reason));
        SettingsStore writer(path);
        QCOMPARE(errorOf([&] { writer.writeText("Settings", "Port", "2"); }),
                 QStringLiteral("Unable to write to %1 (%2)").arg(path, reason));
        // The System flag is needed for the FIFO and the device to be listed.
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
            QStringList{QStringLiteral("TQXLoad.ini")});
    }

    void readableFileHasNoProblem() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        QVERIFY(!SettingsStore(path).readProblem().has_value()); // missing is no problem
        // The two lines take 18 bytes: 11 for "[Settings]" and 7 for "Port=2", with their line
        // ends. The filling brings the file to exactly 1 MiB, which is still accepted, so the
        // limit itself belongs to the allowed sizes.
        writeFile(path, "[Settings]\nPort=2\n" + QByteArray(1024 * 1024 - 18, ';'));
        QCOMPARE(QFileInfo(path).size(), 1024 * 1024);
        QVERIFY(!SettingsStore(path).readProblem().has_value());
        QCOMPARE(SettingsStore(path).readInteger("Settings", "Port", 1), 2);
    }

    // A number no port can have asks for a port rather than quietly meaning another one.
    void portOutOfRangeMeansNone_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint32>("port");
        QTest::newRow("0") << QByteArray("0") << 0;
        QTest::newRow("65535") << QByteArray("65535") << 65535;
        QTest::newRow("65536") << QByteArray("65536") << 0;
        // 65537 cut to 16 bits is 1, so without the range check the loader would quietly open the
        // first port.
        QTest::newRow("65537 is not COM1") << QByteArray("65537") << 0;
        QTest::newRow("hex 0x10001") << QByteArray("0x10001") << 0;
        QTest::newRow("-1") << QByteArray("-1") << 0;
        QTest::newRow("all ones") << QByteArray("0xFFFFFFFF") << 0;
        // 4294967297 is 2^32 + 1, and would wrap to 1. Although the integer rule refuses numbers
        // past 32 bits, the port must become 0 here and not the default.
        QTest::newRow("past 32 bits is not COM1") << QByteArray("4294967297") << 0;
        QTest::newRow("hex past 32 bits") << QByteArray("0x100000001") << 0;
        QTest::newRow("negative past 32 bits") << QByteArray("-4294967297") << 0;
        // Text that is no number at all is treated like a missing key, so the default 1 is used
        // and not 0.
        QTest::newRow("invalid text keeps the default") << QByteArray("x") << 1;
    }
    void portOutOfRangeMeansNone() {
        QFETCH(QByteArray, text);
        QFETCH(qint32, port);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        writeFile(path, "[Settings]\nPort=" + text + "\nBaudRate=9600\n");
        readSettingsFrom(SettingsStore(path));
        QCOMPARE(PortNumber, port);
        // A port that is out of range does not stop the rest of the section from being read.
        QCOMPARE(BaudRate, 9600);
    }

    // The site file gives the defaults until the user has a file; the first save starts from
    // it, so an administrator's port map stays in force.
    void siteDefaultsUntilTheFirstSave() {
        QTemporaryDir dir;
        const QString own = dir.filePath(QStringLiteral("user/TQXLoad.ini"));
        const QString site = dir.filePath(QStringLiteral("TQXLoad.ini"));
        QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("user"))));
        const QByteArray siteContent = "[Settings]\nPort=2\n[Ports]\nCOM2=/dev/ttyUSB7\n";
        writeFile(site, siteContent);
        // The user's own file comes first and the site file second. As long as the first does not
        // exist, reading takes its values, including the port map, from the second.
        SettingsStore store(own, site);
        QCOMPARE(store.readInteger("Settings", "Port", 1), 2);
        QCOMPARE(deviceForPort(store, 2), QStringLiteral("/dev/ttyUSB7"));

        store.writeEntries("Settings", {{"Port", "3"}, {"BaudRate", "115200"}});
        // The site's Port=2 has become 3, BaudRate was added at the end of its section, and the
        // [Ports] lines were carried over into the user's file.
        QCOMPARE(fileContent(own),
                 QByteArray("[Settings]\nPort=3\nBaudRate=115200\n[Ports]\nCOM2=/dev/ttyUSB7\n"));
        QCOMPARE(fileContent(site), siteContent);
        // The site file now says 4, but the user has a file of their own by this time, so the
        // answer stays 3.
        writeFile(site, "[Settings]\nPort=4\n");
        QCOMPARE(store.readInteger("Settings", "Port", 1), 3);
    }

    // A save killed at any moment leaves the old settings or the new ones, never a mix,
    // and what it left behind is gone after the next save.
    void killedSaveNeverMixesKeys() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        // The comment and the port map must come through each save unharmed, as they are part of
        // the contents compared below.
        writeFile(path, "; kept\n[Ports]\nCOM1=/dev/ttyUSB0\n");
        // The two possible results, made by the same saves in a scratch folder.
        QTemporaryDir scratch;
        const QString scratchPath = scratch.filePath(QStringLiteral("TQXLoad.ini"));
        const QByteArray initial = fileContent(path);
        QList<QByteArray> allowed{initial};
        // These two sets have to match the ones settings_saver writes, down to the 40000 bytes of
        // the file name; otherwise each of its complete saves would be taken for a mixture.
        for (const auto& [port, baud, fill] :
             {std::tuple{"1", "38400", 'a'}, {"2", "115200", 'b'}}) {
            // Both results start from the initial content. Later saves replace the same three
            // lines in place, so the saver's file alternates between these two contents however
            // often it saves.
            writeFile(scratchPath, initial);
            SettingsStore(scratchPath)
                .writeEntries(
                    "Settings",
                    {{"Port", port}, {"BaudRate", baud}, {"Filename", QByteArray(40000, fill)}});
            allowed.append(fileContent(scratchPath));
        }
        int leftovers = 0;
        // The rounds share one folder and nothing is tidied between them. What one kill leaves
        // behind is there when the next saver makes its first save.
        for (int round = 0; round < 300; ++round) {
            QProcess saver;
            saver.start(QStringLiteral(TQX_SETTINGS_SAVER_PATH), {path});
            QVERIFY(saver.waitForStarted());
            // Waits for the word "saved". The saver flushes it, because output to a pipe would
            // otherwise stay in its buffer.
            QVERIFY(saver.waitForReadyRead(10000)); // one save done, saving goes on
            // A random wait of 0 to 2999 microseconds lets the kills fall at different points of a
            // save.
            QThread::usleep(QRandomGenerator::global()->bounded(3000));
            ::kill(pid_t(saver.processId()), SIGKILL);
            // Once the process has ended it writes nothing more, so the content read next is
            // final.
            QVERIFY(saver.waitForFinished(10000));
            // The raw bytes are compared, since readText would cut the long value to 2047 bytes
            // and could miss a mixture further on.
            const QByteArray content = fileContent(path);
            QVERIFY2(allowed.contains(content), content.left(200).constData());
            // Counts the files other than the settings file itself.
            leftovers += int(QDir(dir.path()).entryList(QDir::Files).size()) - 1;
        }
        // This undisturbed save has to clear away whatever the last kill left.
        SettingsStore(path).writeText("Settings", "Port", "1");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("TQXLoad.ini")});
        // For information only: whether a kill hits the moment in which a temporary file exists is
        // chance, so the number is not checked.
        qInfo("%d of 300 kills left a temporary file behind", leftovers);
    }

    // Also when run as root, who passes every permission check.
    void unwritableLeavesEverything_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("fileReadOnly");
        QTest::addColumn<bool>("folderReadOnly");
        QTest::addColumn<bool>("folderMissing");
        // The folder would allow a new file to take the old one's place. The save must still be
        // refused, because the file itself is marked read-only.
        QTest::newRow("read-only file")
            << QByteArray("[Settings]\nPort=1\n") << true << false << false;
        QTest::newRow("read-only folder, no file") << kNoFile << false << true << false;
        QTest::newRow("read-only folder, read-only file")
            << QByteArray("[Settings]\nPort=1\n") << true << true << false;
        QTest::newRow("missing folder") << kNoFile << false << false << true;
    }
    void unwritableLeavesEverything() {
        QFETCH(QByteArray, before);
        QFETCH(bool, fileReadOnly);
        QFETCH(bool, folderReadOnly);
        QFETCH(bool, folderMissing);
        QTemporaryDir dir;
        // The folder "absent" is never created, and the snapshots show that a failed save does not
        // create it either.
        const QString folder = folderMissing ? dir.filePath(QStringLiteral("absent")) : dir.path();
        const QString path = folder + QStringLiteral("/TQXLoad.ini");
        if (before != kNoFile) {
            writeFile(path, before);
        }
        if (fileReadOnly) {
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup));
        }
        const auto folderMode = QFile::permissions(dir.path());
        if (folderReadOnly) {
            QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        }
        const auto snapshot = folderSnapshot(dir.path());

        SettingsStore store(path);
        // The error is kept and not compared yet, because a failing comparison would leave the
        // test while the folder is still read-only.
        const QString message = errorOf([&] { store.writeInteger("Settings", "Port", 2); });

        const auto afterwards = folderSnapshot(dir.path());
        // Comes after the second snapshot and before the first comparison, so the temporary folder
        // can be deleted whichever way the comparisons turn out.
        QFile::setPermissions(dir.path(), folderMode);
        QCOMPARE(message, QStringLiteral("Unable to write to ") + path);
        QCOMPARE(afterwards, snapshot);
        // Without a file at the start both sides are kNoFile, so the row also proves that none was
        // created.
        QCOMPARE(fileContent(path), before);
    }

    void lineBreakRefused_data() {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("message");
        // Written as it stands, this value would end its line early and add a section and a Port
        // entry of its own.
        QTest::newRow("lf in value")
            << QByteArray("Settings") << QByteArray("Filename") << QByteArray("a\n[X]\nPort=9")
            << QStringLiteral("The value of \"Filename\" in section \"Settings\" cannot be "
                              "stored: it contains a line break. Remove the line break and try "
                              "again.");
        QTest::newRow("cr in value")
            << QByteArray("Settings") << QByteArray("Filename") << QByteArray("a\rb")
            << QStringLiteral("The value of \"Filename\" in section "
                              "\"Settings\" cannot be stored: it "
                              "contains a line break. Remove the line "
                              "break and try again.");
        QTest::newRow("lf in key")
            << QByteArray("Settings") << QByteArray("Port\nX") << QByteArray("1")
            << QStringLiteral("The key name \"Port\nX\" cannot be stored: "
                              "it contains a line break.");
        // The closing bracket and line break would turn one section name into two headers, [S] and
        // [T].
        QTest::newRow("crlf in section")
            << QByteArray("S]\r\n[T") << QByteArray("K") << QByteArray("1")
            << QStringLiteral("The section name \"S]\r\n[T\" cannot be stored: it contains a "
                              "line break.");
        // Reading splits a line at its first equals sign, so "a=b" with value 1 would come back as
        // key "a" with value "b=1".
        QTest::newRow("equals in key")
            << QByteArray("S") << QByteArray("a=b") << QByteArray("1")
            << QStringLiteral("The key name \"a=b\" cannot be stored: it holds \"=\" or starts "
                              "with \"[\", \";\" or \"#\".");
    }
    void lineBreakRefused() {
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("TQXLoad.ini"));
        SettingsStore store(path);
        // Tried once without a file and once with one: the refusal must neither create a file nor
        // touch the existing one.
        QCOMPARE(errorOf([&] { store.writeText(section, key, value); }), message);
        QCOMPARE(fileContent(path), kNoFile);
        const QByteArray existing = "[Settings]\r\nFilename=old\r\n";
        writeFile(path, existing);
        QCOMPARE(errorOf([&] { store.writeText(section, key, value); }), message);
        QCOMPARE(fileContent(path), existing);
    }

    void settingsLiveBesideTheExecutable() {
        QTemporaryDir elsewhere;
        const QString oldCwd = QDir::currentPath();
        // The working folder is moved away from the executable, so a path that depended on it
        // would show up in the empty folder checked below.
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        // Runs before elsewhere is deleted, so the process is not left in a folder that no longer
        // exists.
        auto restore = qScopeGuard([&] { QDir::setCurrent(oldCwd); });
        QCOMPARE(settingsFilePath(), besideExecutable());
        QVERIFY(!QFile::exists(besideExecutable()));

        // No file: the defaults, and still no file.
        PortNumber = 0;
        // Both numbers are set to values that differ from the defaults, so the checks after
        // reading prove that ReadSettings assigned them.
        BaudRate = 0;
        FirmwareFileName.clear();
        ReadSettings();
        QCOMPARE(PortNumber, 1);
        QCOMPARE(BaudRate, 38400);
        QCOMPARE(FirmwareFileName, QByteArray("o:\\vo projects\\kfr270\\download\\pelora.txt"));
        QVERIFY(!QFile::exists(besideExecutable()));

        // Saving writes the port as it is, even -1, although reading that back from the file would
        // give 0.
        PortNumber = -1;
        BaudRate = 9600;
        // The blank at the front brings the quotes into the file, and the byte above ASCII must be
        // stored unchanged.
        FirmwareFileName = " /tmp/fw \xE9.s19";
        WriteSettings();
        QCOMPARE(
            fileContent(besideExecutable()),
            QByteArray("[Settings]\nPort=-1\nBaudRate=9600\nFilename=\" /tmp/fw \xE9.s19\"\n"));
        QVERIFY(QDir(elsewhere.path()).isEmpty());

        // A section without BaudRate and a hexadecimal port, edited by hand.
        writeFile(besideExecutable(), "; by hand\r\n[Settings]\r\nPort=0x10\r\nFilename=\r\n");
        ReadSettings();
        QCOMPARE(PortNumber, 16);
        // BaudRate held 9600 from the save before, so a key missing from the file sets the default
        // again and does not keep the old value.
        QCOMPARE(BaudRate, 38400);
        // The key is there with nothing after it, so the name becomes empty and not the default
        // path.
        QCOMPARE(FirmwareFileName, QByteArray());
        // Saving keeps the comment and the CRLF line ends, turns 0x10 into 16, and adds the
        // missing BaudRate after the section's last entry.
        WriteSettings();
        QCOMPARE(
            fileContent(besideExecutable()),
            QByteArray("; by hand\r\n[Settings]\r\nPort=16\r\nFilename=\r\nBaudRate=38400\r\n"));
    }

    // One save for the three keys: a refused value leaves even the keys before it unwritten.
    void writeSettingsIsAllOrNothing() {
        const QByteArray before = "[Settings]\nPort=1\nBaudRate=38400\nFilename=old\n";
        writeFile(besideExecutable(), before);
        PortNumber = 2;
        BaudRate = 115200;
        // Filename is the last of the three keys, so Port and BaudRate would already be changed if
        // each key were saved on its own.
        FirmwareFileName = "new\nPort=9";
        QCOMPARE(errorOf(WriteSettings), QStringLiteral("The value of \"Filename\" in section "
                                                        "\"Settings\" cannot be stored: it "
                                                        "contains a line break. Remove the line "
                                                        "break and try again."));
        QCOMPARE(fileContent(besideExecutable()), before);

        QVERIFY(QFile::setPermissions(besideExecutable(), QFile::ReadOwner));
        // Now the value can be stored, so the read-only file is the only thing left to refuse the
        // save.
        FirmwareFileName = "fine";
        QCOMPARE(errorOf(WriteSettings),
                 QStringLiteral("Unable to write to ") + besideExecutable());
        QCOMPARE(fileContent(besideExecutable()), before);
    }

    // The key is COM and the port number. When it is missing or empty the device is /dev/ttyS with
    // the number less one, so port 50 gives /dev/ttyS49. Port 0 stands for no port and gives an
    // empty name, not a number below zero.
    void portMap_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("device");
        // The lower-case name and the blanks around the equals sign and after the path check that
        // the port map reads its entries by the same rules as the settings.
        const QByteArray ports = "[Settings]\nPort=2\n[Ports]\nCOM2=/dev/pts/7\ncom4 = "
                                 "/dev/serial/by-id/usb-x \nCOM3=\n";
        QTest::newRow("no file") << kNoFile << 1 << QStringLiteral("/dev/ttyS0");
        QTest::newRow("named") << ports << 2 << QStringLiteral("/dev/pts/7");
        QTest::newRow("named, any case") << ports << 4 << QStringLiteral("/dev/serial/by-id/usb-x");
        QTest::newRow("empty falls back") << ports << 3 << QStringLiteral("/dev/ttyS2");
        QTest::newRow("missing falls back") << ports << 50 << QStringLiteral("/dev/ttyS49");
        QTest::newRow("port 0 has no device") << ports << 0 << QString();
    }
    void portMap() {
        QFETCH(QByteArray, file);
        QFETCH(int, port);
        QFETCH(QString, device);
        if (file != kNoFile) {
            // This form of deviceForPort takes no store, so the map has to lie beside the
            // executable; cleanup removes it before the next row.
            writeFile(besideExecutable(), file);
        }
        QCOMPARE(deviceForPort(quint16(port)), device);
    }
};

// The QCoreApplication made here is needed by applicationDirPath(), and the tests need no display.
QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
