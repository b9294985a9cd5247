// What a person reads for an operating-system error number: the port's wording and the
// firmware file's agree on what each number means and differ only where each is documented.
#include "firmware/file_error.h"
#include "system_error_text.h"

#include <QTest>
#include <cerrno>
#include <clocale>

using namespace tqx;

// Table-driven check of two wordings for one error number. Each row holds a code and the text
// expected from either side, and the test body compares systemErrorText with the port column, then
// fileErrorMessage and FileError with the firmware column. A new row needs both texts, since the
// same code may read differently on the two sides.
class SystemErrorsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first row. The application object already exists by then,
    // and on Unix creating it adopts the user's locale, so setting "C" any earlier would be
    // undone.
    void initTestCase() {
        std::setlocale(LC_ALL, "C"); // the system's own texts, as the rows spell them
    }

    void textsForBothUsers_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("firmware");
        QTest::newRow("no such file") << ENOENT << "File not found"
                                      << "File not found";
        // ENOTDIR, ENAMETOOLONG and ELOOP share one firmware text, while the port keeps three
        // distinct ones.
        QTest::newRow("a folder on the way is a file") << ENOTDIR << "Path not found"
                                                       << "Invalid filename";
        QTest::newRow("name too long") << ENAMETOOLONG << "File name too long"
                                       << "Invalid filename";
        QTest::newRow("symbolic link loop") << ELOOP << "Too many levels of symbolic links"
                                            << "Invalid filename";
        // EMFILE and ENFILE must read the same on both sides, though they are separate codes.
        QTest::newRow("process out of descriptors") << EMFILE << "Too many open files"
                                                    << "Too many open files";
        QTest::newRow("system out of descriptors") << ENFILE << "Too many open files"
                                                   << "Too many open files";
        QTest::newRow("access") << EACCES << "File access denied"
                                << "File access denied";
        QTest::newRow("not permitted") << EPERM << "File access denied"
                                       << "File access denied";
        // From here on the firmware text is just the number. The digits are literals, so these
        // rows hold only where the platform gives EBADF the value 9, ENOMEM 12 and so on, as Linux
        // does.
        QTest::newRow("bad descriptor") << EBADF << "Invalid file handle"
                                        << "I/O error 9";
        QTest::newRow("no memory") << ENOMEM << "Insufficient memory"
                                   << "I/O error 12";
        QTest::newRow("disk full") << ENOSPC << "Disk is full"
                                   << "I/O error 28";
        QTest::newRow("read-only file system") << EROFS << "Disk is write-protected"
                                               << "I/O error 30";
        QTest::newRow("device gone") << EIO << "Input/output error"
                                     << "I/O error 5";
        QTest::newRow("busy") << EBUSY << "Device or resource busy"
                              << "I/O error 16";
        QTest::newRow("a number the system does not know") << 9999 << "Unknown error 9999"
                                                           << "I/O error 9999";
    }
    void textsForBothUsers() {
        QFETCH(int, code);
        QFETCH(QString, port);
        QFETCH(QString, firmware);
        QCOMPARE(systemErrorText(code), port);
        QCOMPARE(fileErrorMessage(code), firmware);
        // The free function and the error object must give the same text. A failed QCOMPARE
        // returns at once, so this runs only when both comparisons above passed.
        QCOMPARE(FileError(code).message(), firmware);
    }
};

QTEST_GUILESS_MAIN(SystemErrorsTest)
#include "tst_system_errors.moc"
