// The main window, the setup dialog, the port chooser and the help window on the offscreen
// platform: layout, keyboard, the settings each handler writes, and when closing is refused.
#include "help_window.h"
#include "load/load_state.h"
#include "main_form.h"
#include "port_select_form.h"
#include "progress_gauge.h"
#include "settings/loader_settings.h"
#include "setup/radio_group.h"
#include "setup/setup_form.h"
#include "terminal_pane.h"
#include "tick_clock.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <sys/stat.h>

using namespace tqx;

namespace {

// Runs action on the first modal dialog of type T once it is open (from inside its exec()).
template <typename T> void whenModalOpens(std::function<void(T*)> action) {
    // The timer has no parent and owns itself. It must be armed before the call that opens the
    // dialog, because that call blocks in the dialog's own event loop, and it is that loop which
    // fires the timer. Locals that the action captures by reference stay alive meanwhile, since
    // the arming test is still waiting in the call.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
        // With no modal window open, or one of another type, the cast gives null and the timer
        // simply polls again 20 ms later.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopping comes before the action so that events handled inside the action cannot
            // start it a second time.
            timer->stop();
            // Deletion is deferred because the running lambda, with its copy of the action,
            // belongs to this timer's connection and would be destroyed in mid-call by a plain
            // delete.
            timer->deleteLater();
            action(dialog);
        }
    });
    timer->start();
}

// A copy of the three settings as the file held them, kept apart from the global variables so that
// a test can compare disk and memory separately.
struct SavedSettings {
    qint32 port;
    qint32 baud;
    QByteArray file;
};

// What the settings file holds, read back without disturbing the variables.
SavedSettings settingsOnDisk() {
    // ReadSettings() puts its results in the same globals the windows work on, so their present
    // values are set aside first and put back afterwards. The copy for the caller has to be taken
    // between the two steps.
    const qint32 port = PortNumber;
    const qint32 baud = BaudRate;
    const QByteArray file = FirmwareFileName;
    ReadSettings();
    const SavedSettings saved{PortNumber, BaudRate, FirmwareFileName};
    PortNumber = port;
    BaudRate = baud;
    FirmwareFileName = file;
    return saved;
}

// The focus widget may be null when no window is active. It is then listed as "(none)", so a lost
// focus shows up as a readable difference in the list comparison instead of a crash.
QStringList focusNames(const QList<QWidget*>& widgets) {
    QStringList names;
    for (QWidget* w : widgets)
        names << (w ? w->objectName() : QStringLiteral("(none)"));
    return names;
}

} // namespace

// Tests for the windows, sharing the global settings variables, LoadState, the settings file and
// the help file. A slot ending in _data fills the rows for the slot of the same name without the
// ending. Since the state is global, each row relies on init() and cleanup() to start from known
// values.
class TestAppWindows : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls init() before and cleanup() after each test, and for a test with data around
    // each row, so changes made by one row do not reach the next.
    void init();
    void cleanup();

    void mainFormControls_data();
    void mainFormControls();
    void mainFormWindow();
    void tabOrderAndReturn();
    void closeRefusedUnlessReady_data();
    void closeRefusedUnlessReady();
    void elapsedBoxFollowsLoadState();
    void browseWritesSettings_data();
    void browseWritesSettings();

    void setupMapping_data();
    void setupMapping();
    void setupCancelKeepsValues();
    void setupClickWritesSettingsEveryTime_data();
    void setupClickWritesSettingsEveryTime();

    void portChooser_data();
    void portChooser();

    void helpWindow_data();
    void helpWindow();

    void unreadableSettingsSaidOnceAtStart();

private:
    // Kept out of the private slots section, since QtTest would otherwise run it as a test of its
    // own.
    void removeSettings();
};

void TestAppWindows::removeSettings() {
    // The result is ignored on purpose: tests remove the file early and cleanup() removes it
    // again, when it may already be gone. It also takes away the FIFO that one test puts in the
    // file's place.
    QFile::remove(settingsFilePath());
}

// Every window starts from a settings file with these values; a test that checks what a
// handler writes removes the file once the window has read it.
void TestAppWindows::init() {
    // The globals are assigned first because WriteSettings() saves what they hold at that moment.
    // A window built afterwards then reads port 1, 38400 baud and firmware.txt.
    LoadState = lsReady;
    PortNumber = 1;
    BaudRate = 38400;
    FirmwareFileName = "firmware.txt";
    WriteSettings();
}

void TestAppWindows::cleanup() {
    // A failed check leaves its test at once, so resetting the state at the end of a test would be
    // skipped. Here it happens after a failure too.
    LoadState = lsReady;
    removeSettings();
    QFile::remove(helpFilePath());
}

void TestAppWindows::mainFormControls_data() {
    // The name is the Qt object name that the lookup uses. The geometry is in the window's client
    // coordinates. For a label its width is a minimum, for the other controls it is exact.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("tabStop");

    // This label begins at x 4 and the file name box at x 56 on the same height, so it can grow
    // from 42 to at most 52 pixels before the overlap check fails.
    QTest::newRow("Label1") << "Label1" << QRect(4, 8, 42, 13) << "Filename" << true << false;
    QTest::newRow("edFileName") << "edFileName" << QRect(56, 4, 345, 21) << "firmware.txt" << true
                                << true;
    QTest::newRow("btnBrowse") << "btnBrowse" << QRect(408, 4, 75, 21) << "Browse" << true << true;
    QTest::newRow("Terminal") << "Terminal" << QRect(8, 32, 480, 120) << QString() << false
                              << false;
    QTest::newRow("Meter") << "Meter" << QRect(8, 160, 337, 25) << "0%" << true << false;
    QTest::newRow("Label2") << "Label2" << QRect(384, 166, 38, 13) << "Elapsed" << true << false;
    QTest::newRow("edTime") << "edTime" << QRect(432, 160, 49, 21) << "" << true << false;
    QTest::newRow("btnLoad") << "btnLoad" << QRect(89, 196, 75, 25) << "&Load" << true << true;
    QTest::newRow("btnSetup") << "btnSetup" << QRect(170, 196, 75, 25) << "&Setup" << true << true;
    QTest::newRow("btnClose") << "btnClose" << QRect(249, 196, 75, 25) << "&Close" << true << true;
    QTest::newRow("btnHelp") << "btnHelp" << QRect(330, 196, 75, 25) << "&Help" << true << true;
    QTest::newRow("lblStatus") << "lblStatus" << QRect(8, 228, 479, 16) << "" << true << false;
}

void TestAppWindows::mainFormControls() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(bool, tabStop);

    TMainForm form;
    auto* w = form.findChild<QWidget*>(name);
    // A renamed or missing control ends the row here with its name, before the pointer is used
    // below.
    QVERIFY2(w, qPrintable(name));
    if (auto* label = qobject_cast<QLabel*>(w)) {
        // A label may grow to the right to fit its text, never into the next control.
        QCOMPARE(w->geometry().topLeft(), geometry.topLeft());
        QCOMPARE(w->height(), geometry.height());
        QVERIFY(w->width() >= geometry.width());
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->width());
        // Only direct children are compared, because geometry() is relative to the parent and
        // siblings share one coordinate system. isVisibleTo() is needed since the form is never
        // shown here: isVisible() would be false for all of them and nothing would be compared.
        for (QWidget* other : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (other != w && other->isVisibleTo(&form))
                QVERIFY2(!other->geometry().intersects(w->geometry()),
                         qPrintable(other->objectName()));
    } else {
        QCOMPARE(w->geometry(), geometry);
    }
    QCOMPARE(w->isEnabled(), enabled);
    // The focus policy is a set of bits. Qt::StrongFocus contains the tab bit and counts as a tab
    // stop, while Qt::ClickFocus does not.
    QCOMPARE(bool(w->focusPolicy() & Qt::TabFocus), tabStop);
    // The text is read through the first type that matches. A control that is none of the four has
    // only its geometry, enabled state and tab stop checked.
    if (auto* label = qobject_cast<QLabel*>(w))
        QCOMPARE(label->text(), text);
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
        QCOMPARE(edit->text(), text);
    else if (auto* button = qobject_cast<QPushButton*>(w))
        QCOMPARE(button->text(), text);
    else if (auto* gauge = qobject_cast<TProgressGauge*>(w))
        QCOMPARE(gauge->text(), text);
    // Every control lies inside the client area.
    QVERIFY(QRect(0, 0, 495, 250).contains(w->geometry()));
}

void TestAppWindows::mainFormWindow() {
    TMainForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("TQX520 Firmware Load Utility v2.10"));
    QCOMPARE(form.size(), QSize(495, 250));
    // Equal minimum and maximum sizes are what stop the user from resizing the window. The size
    // check alone would also pass for a resizable one.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(form.pos(), QPoint(210, 191));
    QVERIFY(form.btnLoad->isDefault());
    QVERIFY(form.edTime->isReadOnly());
    QCOMPARE(form.font().pointSize(), 8);
    QCOMPARE(form.Meter->progress(), 0);
    QVERIFY(form.Timer1->isActive());
    // The timer that refreshes the elapsed time box ticks once a second and already runs before
    // any load has started.
    QCOMPARE(form.Timer1->interval(), 1000);
    // The captions fit their controls at the window's font.
    for (QPushButton* b :
         {form.btnLoad, form.btnSetup, form.btnClose, form.btnHelp, form.btnBrowse})
        QVERIFY2(b->sizeHint().width() <= b->width() + 8, qPrintable(b->objectName()));
    for (QLabel* l : {form.Label1, form.Label2})
        QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width(),
                 qPrintable(l->objectName()));
}

void TestAppWindows::tabOrderAndReturn() {
    TMainForm form;
    // The handlers are not what is tested here: only which button the keys press.
    QSignalSpy load(form.btnLoad, &QPushButton::clicked);
    // The spies are receivers of their own, so they go on counting clicks after the two
    // disconnects below, which cut only the connections that lead to the form. Without the
    // disconnects a press of Setup would open its modal dialog and block the test.
    QSignalSpy setup(form.btnSetup, &QPushButton::clicked);
    QObject::disconnect(form.btnLoad, nullptr, &form, nullptr);
    QObject::disconnect(form.btnSetup, nullptr, &form, nullptr);

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Key presses go to the focus widget, and Qt reports one only for an active window, so the
    // form is activated explicitly before the focus is examined.
    QApplication::setActiveWindow(&form);
    QTest::qWait(50); // the help window opens meanwhile, without taking the focus
    QVERIFY(form.findChild<QObject*>("HelpWindowOwner"));
    QCOMPARE(QApplication::focusWidget(), form.edFileName);

    // The list starts with the present focus and gains six more entries, seven in all. The last
    // must equal the first, which proves that the tab order is a closed ring of six controls
    // without the terminal and the time box.
    QList<QWidget*> visited{QApplication::focusWidget()};
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    QCOMPARE(focusNames(visited), QStringList({"edFileName", "btnBrowse", "btnLoad", "btnSetup",
                                               "btnClose", "btnHelp", "edFileName"}));

    // Return in the box presses Load; on another button it presses that button.
    QTest::keyClick(form.edFileName, Qt::Key_Return);
    QCOMPARE(load.size(), 1);
    // The Enter key of the number pad is a different key code from Return and arrives with the
    // keypad modifier, so it needs a check of its own.
    QTest::keyClick(form.edFileName, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(load.size(), 2);
    form.btnSetup->setFocus();
    QTest::keyClick(form.btnSetup, Qt::Key_Return);
    QCOMPARE(setup.size(), 1);
    // The count of Load stays at 2: the focused Setup button took the key in place of the default
    // button.
    QCOMPARE(load.size(), 2);
    // In the read-only time box too; and not while Load is disabled.
    QTest::keyClick(form.edTime, Qt::Key_Return);
    QCOMPARE(load.size(), 3);
    form.btnLoad->setEnabled(false);
    QTest::keyClick(form.edFileName, Qt::Key_Return);
    QCOMPARE(load.size(), 3);
    // Escape is bound to nothing: the window stays.
    QTest::keyClick(form.edFileName, Qt::Key_Escape);
    QVERIFY(form.isVisible());
    // Alt letters press their buttons.
    form.btnLoad->setEnabled(true);
    // The ampersand in "&Load" makes Alt+L its shortcut. Load had to be enabled again first,
    // because a disabled button does not answer its mnemonic.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::AltModifier);
    QTRY_COMPARE(load.size(), 4); // a mnemonic animates its click
}

void TestAppWindows::closeRefusedUnlessReady_data() {
    // The state travels as a plain int, which a test data column accepts without registering the
    // enumeration with Qt's type system.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("closes");
    QTest::newRow("ready") << int(lsReady) << true;
    QTest::newRow("waiting for prompt") << int(lsWaitForPrompt) << false;
    QTest::newRow("waiting for go-ahead") << int(lsWaitForSndAck) << false;
    QTest::newRow("sending file") << int(lsSendingFile) << false;
}

void TestAppWindows::closeRefusedUnlessReady() {
    QFETCH(int, state);
    QFETCH(bool, closes);
    TMainForm form;
    removeSettings();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The state is set only after the window is open, as it would be once a load is under way.
    LoadState = static_cast<TLoadState>(state);

    // The close box and Alt+F4 arrive as a close event; the Close button asks the same way.
    QCOMPARE(form.close(), closes);
    QCOMPARE(form.isVisible(), !closes);
    // The refused rows go on with the Close button. It must be refused too, and the same button
    // must then work once the state is lsReady, which shows that the state caused the refusal and
    // not a button without a handler.
    if (!closes) {
        form.btnClose->click();
        QVERIFY(form.isVisible());
        QVERIFY(!QApplication::activeModalWidget()); // refused silently
        LoadState = lsReady;
        form.btnClose->click();
        QVERIFY(!form.isVisible());
    }
    // Closing writes nothing.
    QVERIFY(!QFile::exists(settingsFilePath()));
}

void TestAppWindows::elapsedBoxFollowsLoadState() {
    TMainForm form;
    // A start 7.5 s back shows as 7 whole seconds, and leaves half a second of slack before a slow
    // run would reach 8. The tick handler is called directly, so the test need not wait for the
    // real timer.
    form.LoadStartTime = millisecondClock() - 7500;
    form.Timer1Timer();
    QCOMPARE(form.edTime->text(), QString()); // nothing while ready

    LoadState = lsWaitForSndAck;
    form.Timer1Timer();
    QCOMPARE(form.edTime->text(), QStringLiteral("00:07"));
    // Across the clock's wrap.
    form.LoadStartTime = millisecondClock() + 0xFFFFFFFFu - 64999u; // 65 s ago, modulo 2^32
    // Since 0xFFFFFFFF - 64999 equals 2^32 - 65000, adding it modulo 2^32 is the same as going
    // back 65000 ms. An elapsed time computed modulo 2^32 is therefore 65 s, shown as 01:05.
    form.Timer1Timer();
    QCOMPARE(form.edTime->text(), QStringLiteral("01:05"));

    LoadState = lsReady;
    form.LoadStartTime = millisecondClock();
    form.Timer1Timer();
    QCOMPARE(form.edTime->text(), QStringLiteral("01:05")); // kept, never cleared
}

void TestAppWindows::browseWritesSettings_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("cancelled") << false;
    QTest::newRow("confirmed with a name that does not exist") << true;
}

void TestAppWindows::browseWritesSettings() {
    QFETCH(bool, confirm);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString typed = dir.filePath(QStringLiteral("typed.txt"));
    const QString chosen = dir.filePath(QStringLiteral("not-there-yet.txt"));

    TMainForm form;
    removeSettings();
    // Changing the text of the box does not touch FirmwareFileName, which still has the value from
    // init(). The browse button is what takes the typed name over.
    form.edFileName->setText(typed); // typed only: not yet taken
    QCOMPARE(FirmwareFileName, QByteArray("firmware.txt"));

    QString proposed;
    // Armed before the click below, because click() returns only after the dialog has closed.
    whenModalOpens<QFileDialog>([&](QFileDialog* dialog) {
        // A failed check returns early: the dialog must not stay open and hang the test.
        const auto closeAnyway = qScopeGuard([dialog] {
            // After a normal accept or reject the dialog is already hidden and the guard does
            // nothing. It acts only when a failed check has left the lambda early.
            if (dialog->isVisible())
                dialog->reject();
        });
        // value(0) yields an empty string for an empty selection where an index would assert.
        proposed = dialog->selectedFiles().value(0);
        QCOMPARE(dialog->nameFilters(), QStringList(QStringLiteral("Text Files (*.txt)")));
        QCOMPARE(dialog->defaultSuffix(), QString());
        if (confirm) {
            // Typed as a person would: selectFile() leaves the name box alone while it has
            // the focus, which depends on the platform.
            auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // The object name is the one Qt gives the name box in its own dialog. A native dialog
            // has no such child, and the check then ends the action.
            QVERIFY(nameBox != nullptr);
            // Only the bare file name is typed. The dialog completes it with its current folder,
            // the one of the proposed name, and the next check confirms the full path.
            nameBox->setText(QFileInfo(chosen).fileName());
            QCOMPARE(dialog->selectedFiles().value(0), chosen);
            // accept() is a public slot in QDialog and protected in QFileDialog. The cast gets
            // past the access rule, and the virtual call still runs QFileDialog's version.
            static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides it
        } else {
            dialog->reject();
        }
    });
    form.btnBrowse->click();

    QCOMPARE(proposed, typed);
    // Cancelling is not without effect: the name typed before the click is then taken over and
    // saved, just as a chosen one is.
    const QString expected = confirm ? chosen : typed;
    QCOMPARE(form.edFileName->text(), expected);
    QCOMPARE(FirmwareFileName, QFile::encodeName(expected));
    QVERIFY(QFile::exists(settingsFilePath()));
    QCOMPARE(settingsOnDisk().file, QFile::encodeName(expected));
}

void TestAppWindows::setupMapping_data() {
    // The shown columns hold the radio index, -1 for none selected. Port n shows index n - 1, and
    // what OK stores is the index plus one: port 7 is capped at index 3 and stored as 4, while
    // none selected gives -1 + 1 = 0.
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("portShown");
    QTest::addColumn<int>("baudShown");
    QTest::addColumn<int>("portPick"); // -1: leave as shown
    QTest::addColumn<int>("baudPick");
    QTest::addColumn<int>("portStored");
    QTest::addColumn<int>("baudStored");

    QTest::newRow("COM1 38400") << 1 << 38400 << 0 << 0 << -1 << -1 << 1 << 38400;
    QTest::newRow("COM4 115200") << 4 << 115200 << 3 << 1 << -1 << -1 << 4 << 115200;
    QTest::newRow("port 7 shows COM4, stores 4") << 7 << 38400 << 3 << 0 << -1 << -1 << 4 << 38400;
    QTest::newRow("port 0 shows none, stores 0") << 0 << 38400 << -1 << 0 << -1 << -1 << 0 << 38400;
    QTest::newRow("negative port stores 0") << -3 << 38400 << -1 << 0 << -1 << -1 << 0 << 38400;
    QTest::newRow("largest port") << 2147483647 << 38400 << 3 << 0 << -1 << -1 << 4 << 38400;
    // A mapping that subtracted one before testing the range would overflow on this value.
    QTest::newRow("smallest port")
        << int(-2147483647 - 1) << 38400 << -1 << 0 << -1 << -1 << 0 << 38400;
    // A rate without a button selects nothing, and with nothing selected OK leaves the old rate
    // alone. That differs from the port, where no selection stores 0.
    QTest::newRow("9600 shows none, kept") << 2 << 9600 << 1 << -1 << -1 << -1 << 2 << 9600;
    QTest::newRow("9600 then 115200 chosen") << 2 << 9600 << 1 << -1 << -1 << 1 << 2 << 115200;
    QTest::newRow("none then COM3 and 38400 chosen") << 0 << 0 << -1 << -1 << 2 << 0 << 3 << 38400;
    QTest::newRow("changed both") << 1 << 38400 << 0 << 0 << 1 << 1 << 2 << 115200;
}

void TestAppWindows::setupMapping() {
    QFETCH(int, port);
    QFETCH(int, baud);
    QFETCH(int, portShown);
    QFETCH(int, baudShown);
    QFETCH(int, portPick);
    QFETCH(int, baudPick);
    QFETCH(int, portStored);
    QFETCH(int, baudStored);

    // The dialog takes its selection from these globals when it is built, so they have to be set
    // before the form exists.
    PortNumber = port;
    BaudRate = baud;
    TSetupForm form;
    QCOMPARE(form.rgPort->itemIndex(), portShown);
    QCOMPARE(form.rgBaudRate->itemIndex(), baudShown);
    if (portPick >= 0)
        form.rgPort->item(portPick)->click();
    if (baudPick >= 0)
        form.rgBaudRate->item(baudPick)->click();
    QCOMPARE(PortNumber, port); // nothing changes before OK
    form.btnOK->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(PortNumber, portStored);
    QCOMPARE(BaudRate, baudStored);

    // A new dialog shows what was stored.
    TSetupForm again;
    // The stored value may differ from the one first shown, so the expected index is worked out
    // again from it: port -3 is stored as 0, and 0 again shows none.
    QCOMPARE(again.rgPort->itemIndex(), TSetupForm::portIndexFor(portStored));
    QCOMPARE(again.rgBaudRate->itemIndex(), TSetupForm::baudIndexFor(baudStored));
}

void TestAppWindows::setupCancelKeepsValues() {
    PortNumber = 2;
    BaudRate = 38400;
    TSetupForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Setup"));
    // Sizes as designed; the baud rate group (and the dialog) grows only when its items need it.
    QCOMPARE(form.height(), 162);
    QCOMPARE(form.rgPort->geometry(), QRect(7, 12, 97, 105));
    QCOMPARE(form.rgBaudRate->geometry().topLeft(), QPoint(111, 12));
    QCOMPARE(form.rgBaudRate->height(), 105);
    QVERIFY(form.rgBaudRate->width() >= 234);
    // The parts of the dialog beside the baud rate group keep their 118 pixels however wide the
    // group becomes.
    QCOMPARE(form.width() - form.rgBaudRate->width(), 352 - 234);
    // The buttons move by half the growth to stay centred. If the group were 254 wide, the dialog
    // would be 372 and OK would start at 54 + 10 = 64.
    const int shift = (form.rgBaudRate->width() - 234) / 2;
    QCOMPARE(form.btnOK->geometry(), QRect(54 + shift, 128, 75, 25));
    QCOMPARE(form.btnCancel->geometry(), QRect(138 + shift, 128, 75, 25));
    QCOMPARE(form.btnHelp->geometry(), QRect(222 + shift, 128, 75, 25));
    QVERIFY(form.btnOK->isDefault());
    // Every radio caption fits its group, inside the frame (clear of its top edge under the
    // caption), at its full height, and apart from its neighbours.
    for (TRadioGroup* group : {form.rgPort, form.rgBaudRate}) {
        const QRect inside = group->insideFrame();
        QVERIFY(inside.top() > group->fontMetrics().height() / 2);
        for (int i = 0; i < group->count(); ++i) {
            QRadioButton* item = group->item(i);
            QVERIFY2(item->sizeHint().width() <= item->width(), qPrintable(item->text()));
            QVERIFY2(inside.adjusted(1, 1, -1, -1).contains(item->geometry()),
                     qPrintable(item->text()));
            QCOMPARE(item->height(), item->sizeHint().height());
            if (i > 0)
                QVERIFY(item->y() >= group->item(i - 1)->geometry().bottom());
        }
    }

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Both selections are moved away from the stored values, to COM4 and 115200. Otherwise the
    // unchanged globals after Escape would prove nothing.
    form.rgPort->item(3)->click();
    form.rgBaudRate->item(1)->click();
    // Help leaves the dialog open with its selections.
    form.btnHelp->click();
    QVERIFY(form.isVisible());
    QCOMPARE(form.rgPort->itemIndex(), 3);
    QTest::keyClick(&form, Qt::Key_Escape);
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(PortNumber, 2);
    QCOMPARE(BaudRate, 38400);
}

void TestAppWindows::setupClickWritesSettingsEveryTime_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("OK") << "ok";
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("close box") << "close";
}

void TestAppWindows::setupClickWritesSettingsEveryTime() {
    QFETCH(QString, ending);
    TMainForm form;
    removeSettings();
    // Set after the window has read its settings, so the values looked for on disk differ from
    // those of init() and can only come from the click.
    PortNumber = 3;
    BaudRate = 115200;
    form.edFileName->setText(QStringLiteral("typed-only.txt")); // not taken by Setup
    FirmwareFileName = "taken.txt";

    whenModalOpens<TSetupForm>([&](TSetupForm* dialog) {
        dialog->rgPort->item(0)->click();
        if (ending == "ok")
            dialog->btnOK->click();
        else if (ending == "cancel")
            dialog->btnCancel->click();
        else
            dialog->close();
    });
    form.btnSetup->click();

    QVERIFY(form.findChildren<TSetupForm*>().isEmpty()); // freed
    const SavedSettings saved = settingsOnDisk();
    // The dialog's click picks COM1 in all three rows, but only OK stores it. Cancel and the close
    // box write the file too, with port 3 as it was.
    QCOMPARE(saved.port, ending == "ok" ? 1 : 3);
    QCOMPARE(saved.baud, 115200);
    QCOMPARE(saved.file, QByteArray("taken.txt"));
}

void TestAppWindows::portChooser_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("confirm");
    // A valid but empty string and an invalid value are different results: OK on an empty list
    // returns an empty name, and cancelling returns no value at all.
    QTest::addColumn<QVariant>("result"); // invalid: nothing chosen
    QTest::newRow("first entry on OK") << 2 << true << QVariant(QStringLiteral("COM1"));
    QTest::newRow("empty list on OK") << 0 << true << QVariant(QString());
    QTest::newRow("cancelled") << 2 << false << QVariant();
}

void TestAppWindows::portChooser() {
    QFETCH(int, count);
    QFETCH(bool, confirm);
    QFETCH(QVariant, result);
    QList<PortCandidate> candidates;
    for (int i = 1; i <= count; ++i)
        candidates.append({quint16(i), QStringLiteral("COM%1").arg(i),
                           QStringLiteral("/dev/ttyUSB%1").arg(i - 1), QStringLiteral("USB serial"),
                           false});

    TMainForm owner;
    QStringList items;
    whenModalOpens<TPortSelectForm>([&](TPortSelectForm* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select Port"));
        QVERIFY(!dialog->PortsComboBox->isEditable());
        for (int i = 0; i < dialog->PortsComboBox->count(); ++i)
            items << dialog->PortsComboBox->itemText(i);
        QVERIFY(dialog->OkBtn->isDefault());
        (confirm ? dialog->OkBtn : dialog->AbortBtn)->click();
    });
    // This blocks until the action above has closed the dialog, so the collected items are
    // complete when it returns.
    const std::optional<QString> chosen = choosePortInDialog(&owner, candidates);

    QCOMPARE(items.size(), count);
    if (count > 0)
        QCOMPARE(items.last(), QStringLiteral("COM%1").arg(count));
    QCOMPARE(chosen.has_value(), result.isValid());
    if (chosen)
        QCOMPARE(*chosen, result.toString());
}

void TestAppWindows::helpWindow_data() {
    QTest::addColumn<bool>("installed");
    QTest::newRow("help file beside the program") << true;
    QTest::newRow("help file missing") << false;
}

void TestAppWindows::helpWindow() {
    QFETCH(bool, installed);
    // QFile::copy() does not replace an existing file, so an old copy must go first. The other row
    // needs the file to be absent.
    QFile::remove(helpFilePath());
    if (installed)
        QVERIFY(QFile::copy(QStringLiteral(TQX_HELP_SOURCE), helpFilePath()));

    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Opened by itself once the window is shown.
    THelpWindow* help = nullptr;
    // ShowHelpTopic() is called only once the owner object exists. Calling it earlier would open
    // the window from the test and hide whether the form does so by itself.
    QTRY_VERIFY((help = form.findChild<QObject*>("HelpWindowOwner") ? ShowHelpTopic(&form, "Help")
                                                                    : nullptr));
    QVERIFY(help->isVisible());
    QVERIFY(!help->isModal());
    QVERIFY(!help->isActiveWindow() || !form.isActiveWindow());
    // Beside the window wherever the screen leaves room for it.
    const QRect screen = form.screen()->availableGeometry();
    // With a frame from x 210 to 704 on a screen from 0 to 799, 95 pixels are free on the right
    // and 210 on the left. Both are under 300, so an overlap is accepted and only a shift to the
    // right is required.
    if (screen.right() - form.frameGeometry().right() >= 300 ||
        form.frameGeometry().left() - screen.left() >= 300)
        QVERIFY(!help->frameGeometry().intersects(form.frameGeometry()));
    else
        QVERIFY(help->x() > form.x());
    const QString text = help->toPlainText();
    if (installed) {
        QVERIFY(text.contains(QStringLiteral("Timed out - please see Help")));
        QVERIFY(text.contains(QStringLiteral("Cannot locate update file - please see Help")));
        QVERIFY(text.contains(QStringLiteral("Error sending file - please see Help")));
        QVERIFY(
            text.contains(QStringLiteral("On this computer the settings file is %1 and the "
                                         "trace files go to %2.")
                              .arg(settingsFilePath(), QCoreApplication::applicationDirPath())));
        QCOMPARE(help->source().fragment(), QStringLiteral("Help"));
    } else {
        QVERIFY(text.contains(QStringLiteral("could not be found")));
    }

    // The Help button raises the same window; it goes with the main window.
    form.btnHelp->click();
    QCOMPARE(ShowHelpTopic(&form, "Help"), help);
    // A QPointer turns null when its object is deleted, so it shows whether destroying another
    // main window took this help window along.
    QPointer<THelpWindow> watch(help);
    { TMainForm other; } // another owner has its own
    QVERIFY(watch);
}

// A settings file that cannot be read is said once, in a box, when the window first shows;
// the window then works with the defaults.
void TestAppWindows::unreadableSettingsSaidOnceAtStart() {
    // init() has just written a regular file here, and mkfifo() fails when the name exists.
    removeSettings();
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so a reader that did not look at the file type first would hang at start.
    QCOMPARE(::mkfifo(QFile::encodeName(settingsFilePath()).constData(), 0600), 0);
    QString shown;
    int boxes = 0;
    whenModalOpens<QMessageBox>([&](QMessageBox* box) {
        ++boxes;
        shown = box->text();
        QCOMPARE(box->objectName(), QStringLiteral("SettingsProblemBox"));
        box->accept();
    });
    TMainForm form;
    QCOMPARE(form.edFileName->text(),
             QStringLiteral("o:\\vo projects\\kfr270\\download\\pelora.txt"));
    form.show();
    // The box opens after the window is shown, not inside show(), so the count is polled while
    // events are processed.
    QTRY_COMPARE(boxes, 1);
    QCOMPARE(shown, QStringLiteral("The settings file %1 cannot be read (it is not a regular "
                                   "file); the defaults are used.")
                        .arg(settingsFilePath()));
    form.hide();
    form.show();
    QTest::qWait(200);
    QCOMPARE(boxes, 1);
    QCOMPARE(PortNumber, 1);
}

// Widgets need a full QApplication, which this macro creates. The moc output is included below it
// because the test class is defined in this source file.
QTEST_MAIN(TestAppWindows)
#include "tst_app_windows.moc"
