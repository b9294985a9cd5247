/*
 * Builds the main window and runs a firmware load from its Load button. btnLoadClick prepares a
 * session, lets firmwareMayBeLoaded settle whether it goes ahead, then hands the port and the
 * front end to the session and reports and records the result. While the load runs, port triggers
 * still pass to HandleTrigger and the timer updates the elapsed time. Two states matter: LoadState
 * tells whether the protocol is active and so whether the window may close, while m_loadRunning
 * covers the whole of btnLoadClick's work and can outlast it.
 */
#include "main_form.h"

#include "dialog_font.h"
#include "elapsed_text.h"
#include "exception_box.h"
#include "firmware/file_error.h"
#include "firmware/firmware_check.h"
#include "firmware/signature_check.h"
#include "firmware/trusted_keys.h"
#include "help_window.h"
#include "load/device_error_words.h"
#include "load/load_run.h"
#include "load/load_state.h"
#include "progress_gauge.h"
#include "serial_port.h"
#include "session/load_session.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"
#include "setup/setup_form.h"
#include "terminal_pane.h"
#include "tick_clock.h"
#include "tqx_config.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <utility>

namespace tqx {

namespace {

// A message as rich text in which no path is broken across lines: a path read in two halves
// is easily misread, and the box grows to hold it instead.
QString withUnbrokenPaths(const QString& text) {
    // The text is taken apart at line breaks and spaces, and a word holding a slash is wrapped in
    // a span that forbids breaking. Every word is escaped, or a "<" or "&" in a message would be
    // read as markup. "Cannot read /a/b.txt" thus keeps "/a/b.txt" whole and may still break
    // before it.
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        QStringList words;
        for (const QString& word : line.split(QLatin1Char(' '))) {
            words << (word.contains(QLatin1Char('/'))
                          ? QStringLiteral("<span style=\"white-space:nowrap\">%1</span>")
                                .arg(word.toHtmlEscaped())
                          : word.toHtmlEscaped());
        }
        lines << words.join(QLatin1Char(' '));
    }
    return lines.join(QStringLiteral("<br>"));
}

// Enough of the device's last output to hold its error report.
constexpr qsizetype kReceivedTail = 2048;

// what() says nothing of its encoding; the bytes are taken as text in the system's local 8-bit
// encoding.
QString messageOf(const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
}

// SP_CustomBase stands for "no icon" here, so a caller that leaves out glyph gets a plain caption.
QPushButton* makeButton(QWidget* parent, const QString& caption, const QRect& geometry,
                        QStyle::StandardPixmap glyph = QStyle::SP_CustomBase) {
    auto* button = new QPushButton(caption, parent);
    if (glyph != QStyle::SP_CustomBase)
        button->setIcon(parent->style()->standardIcon(glyph));
    button->setGeometry(geometry);
    // Return on a focused button presses that button, as in a dialog.
    button->setAutoDefault(true);
    return button;
}

// Changes the label only when its text does not fit, and stops at maxRight. Label1 starts at x = 4
// with a limit of 54: a text needing 48 pixels gets 48, one needing 60 gets 50.
void widenToFit(QLabel* label, int maxRight) {
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 1;
    if (needed > label->width())
        label->resize(std::min(needed, maxRight - label->x()), label->height());
}

} // namespace

// The order matters: controls first, then the front end that is handed the gauge, then the
// connections, and FormCreate last. FormCreate sets the file name, which already fires
// forgetLastLoadFor, and that touches the gauge, the time box and the status line.
TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent), m_trustedKeysFolder(fileLocations().siteTrustedKeysFolder) {
    // CustomizeWindowHint drops the default decorations, so just the title, the close button and
    // the system menu named here are asked for.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // Set before the children are made: they inherit it, and widenToFit measures the labels with
    // it.
    setFont(classicDialogFont());
    setFixedSize(495, 250);
    move(210, 191);

    btnLoad =
        makeButton(this, QStringLiteral("&Load"), {89, 196, 75, 25}, QStyle::SP_DialogOkButton);
    btnLoad->setDefault(true);
    btnClose = makeButton(this, QStringLiteral("&Close"), {249, 196, 75, 25},
                          QStyle::SP_DialogCloseButton);
    btnSetup = makeButton(this, QStringLiteral("&Setup"), {170, 196, 75, 25});
    btnHelp =
        makeButton(this, QStringLiteral("&Help"), {330, 196, 75, 25}, QStyle::SP_DialogHelpButton);

    Label1 = new QLabel(QStringLiteral("Filename"), this);
    Label1->setGeometry(4, 8, 42, 13);
    edFileName = new QLineEdit(this);
    edFileName->setGeometry(56, 4, 345, 21);
    btnBrowse =
        makeButton(this, QStringLiteral("Browse"), {408, 4, 75, 21}, QStyle::SP_DirOpenIcon);

    edTime = new QLineEdit(this);
    edTime->setGeometry(432, 160, 49, 21);
    edTime->setReadOnly(true);
    edTime->setFocusPolicy(Qt::ClickFocus); // readable and selectable, but not a tab stop

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);

    ComPort = new TSerialPort(this);

    Terminal = new TTerminalPane(this);
    Terminal->setGeometry(8, 32, 480, 120);

    Label2 = new QLabel(QStringLiteral("Elapsed"), this);
    Label2->setGeometry(384, 166, 38, 13);

    Meter = new TProgressGauge(this);
    Meter->setGeometry(8, 160, 337, 25);

    lblStatus = new QLabel(this);
    lblStatus->setGeometry(8, 228, 479, 16);
    lblStatus->setTextFormat(Qt::PlainText);

    // Where the classic face is missing its stand-in may be wider: a label grows to the right
    // into the gap before the next control rather than clip its text.
    widenToFit(Label1, edFileName->x() - 2);
    widenToFit(Label2, edTime->x() - 2);

    m_frontEnd = std::make_unique<WindowFrontEnd>(this, Meter);

    const std::pair<QObject*, const char*> names[] = {
        {btnLoad, "btnLoad"},     {btnClose, "btnClose"},  {btnSetup, "btnSetup"},
        {btnHelp, "btnHelp"},     {Label1, "Label1"},      {edFileName, "edFileName"},
        {btnBrowse, "btnBrowse"}, {edTime, "edTime"},      {Timer1, "Timer1"},
        {ComPort, "ComPort"},     {Terminal, "Terminal"},  {Label2, "Label2"},
        {Meter, "Meter"},         {lblStatus, "lblStatus"}};
    for (const auto& [object, name] : names)
        object->setObjectName(QLatin1String(name));
    setObjectName(QStringLiteral("MainForm"));

    // Each call places its second control right after its first, so the pairs have to be given in
    // the order of the finished chain.
    setTabOrder(edFileName, btnBrowse);
    setTabOrder(btnBrowse, btnLoad);
    setTabOrder(btnLoad, btnSetup);
    setTabOrder(btnSetup, btnClose);
    setTabOrder(btnClose, btnHelp);
    edFileName->setFocus();

    connect(btnLoad, &QPushButton::clicked, this, &TMainForm::btnLoadClick);
    connect(btnBrowse, &QPushButton::clicked, this, &TMainForm::btnBrowseClick);
    connect(btnSetup, &QPushButton::clicked, this, &TMainForm::btnSetupClick);
    connect(btnHelp, &QPushButton::clicked, this, &TMainForm::btnHelpClick);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);
    connect(ComPort, &TSerialPort::OnTriggerData, this, &TMainForm::ComPortTriggerData);
    connect(ComPort, &TSerialPort::OnTriggerTimer, this, &TMainForm::ComPortTriggerTimer);
    connect(ComPort, &TSerialPort::bytesReceived, Terminal, &TTerminalPane::takeBytes);
    // Keeps the newest bytes only: with 2000 held, a batch of 100 pushes out the oldest 52.
    connect(ComPort, &TSerialPort::bytesReceived, this, [this](const QByteArray& batch) {
        m_received = (m_received + batch).right(kReceivedTail);
    });
    // Passed as a function, so the words are worked out from what has arrived when they are asked
    // for, not from the empty buffer of this moment.
    m_frontEnd->setDeviceWords([this] { return deviceErrorWords(m_received); });
    connect(edFileName, &QLineEdit::textChanged, this, &TMainForm::forgetLastLoadFor);
    ComPort->setExceptionHandler([this](const QString& message) { showException(message); });

    // Runs for the window's whole life; Timer1Timer passes over the ticks that fall outside a
    // load.
    Timer1->start();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate() {
    guarded([this] {
        setWindowTitle(QStringLiteral("TQX520 Firmware Load Utility v") + QLatin1String(kVersion));
        const SettingsStore store = loaderSettingsStore();
        // Only kept here, as the window is not on screen yet; FormShow tells it.
        m_settingsProblem = unreadableSettingsMessage(store);
        readSettingsFrom(store);
        // FirmwareFileName holds the name as file system bytes, so it is decoded for the box here
        // and encoded wherever the box is read back.
        edFileName->setText(QFile::decodeName(FirmwareFileName));
    });
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance on restoring a minimised
    // window, and m_shown catches later show() calls. FormShow is therefore scheduled once.
    if (m_shown || event->spontaneous())
        return;
    m_shown = true;
    // After the window manager has placed the window, so that help can open beside it.
    QTimer::singleShot(0, this, &TMainForm::FormShow);
}

void TMainForm::FormShow() {
    // Beside the window, leaving the focus in the file name box.
    guarded([this] { ShowHelpTopic(this, QStringLiteral("Help"), false); });
    // The exchange empties the member as the box takes its text, so the message cannot come up a
    // second time.
    if (!m_settingsProblem.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kApplicationTitle),
                        std::exchange(m_settingsProblem, QString()), QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("SettingsProblemBox"));
        box.exec();
    }
}

// Called from catch blocks and as the port's exception handler, so a failure of the box itself
// must not travel on from here.
void TMainForm::showException(const QString& message) {
    try {
        showExceptionBox(this, message);
    } catch (...) {
        // Nothing more can be shown; the program goes on.
    }
}

void TMainForm::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        showException(messageOf(e));
    }
}

// The keypad's Enter carries KeypadModifier, which is masked out; with Shift, Ctrl or Alt held the
// key goes to the base class. The event is accepted even when Load is disabled, so Return during a
// load does nothing and goes no further.
void TMainForm::keyPressEvent(QKeyEvent* event) {
    // Return that no control took (a focused button presses itself) presses Load.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (btnLoad->isEnabled() && btnLoad->isVisible())
            btnLoad->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Browse, Help and the file name box are left alone and stay usable during a load, which is why
// forgetLastLoadFor has to check m_loadRunning itself.
void TMainForm::setLoadButtonsEnabled(bool enabled) {
    btnLoad->setEnabled(enabled);
    btnClose->setEnabled(enabled);
    btnSetup->setEnabled(enabled);
}

void TMainForm::btnLoadClick() {
    // Events are still handled during a load, so this slot could be entered again before the first
    // call has returned.
    if (m_loadRunning)
        return;
    try {
        FirmwareFileName = QFile::encodeName(edFileName->text());
        // Has to come before m_loadRunning is set, because during a load this call does nothing.
        forgetLastLoadFor(edFileName->text());
        // Needed as well as the call above, which returns early when the same file is loaded
        // again; the old outcome would otherwise stand during the new load.
        lblStatus->clear();
        // Device words are looked up in this buffer, so output from an earlier load must not be
        // left to explain this one.
        m_received.clear();
        setLoadButtonsEnabled(false);
        m_loadRunning = true;
        // The file's own order: without trusted keys a missing file is the load's to report,
        // once the port is open.
        LoadSession session(FirmwareFileName, loadTrustedKeys({}, m_trustedKeysFolder),
                            firmwareCopyFolder(), FirmwarePolicy{true});
        LoadResult result;
        bool recorded = false; // nothing to record when the person declined the file
        if (firmwareMayBeLoaded(session)) {
            // Set once the load is going ahead: from here on the gauge, time and status speak of
            // this name, and forgetLastLoadFor compares against it.
            m_lastLoadedFile = edFileName->text();
            ProgressMeter = Meter;
            LoadOptions options;
            options.carriageReturnStart =
                carriageReturnStartRequested(QCoreApplication::arguments());
            // Taken before load() starts, since Timer1Timer subtracts it at the first tick that
            // finds LoadState other than lsReady.
            LoadStartTime = millisecondClock();
            result = session.load(*ComPort, *m_frontEnd, options);
            recorded = true;
        }
        // Undone here and again in the catch block. A flag left set would turn away every later
        // click on Load and leave a closed window waiting for a load that never ends.
        m_loadRunning = false;
        setLoadButtonsEnabled(true);
        if (!result.exceptionMessage.isEmpty())
            showException(result.exceptionMessage);
        if (recorded) {
            // The status line comes first, because recordLoad may open a box and the outcome
            // should be readable behind it.
            showOutcome(result);
            recordLoad(session, result);
        }
    } catch (const std::exception& e) {
        m_loadRunning = false;
        setLoadButtonsEnabled(true);
        showException(messageOf(e));
    }
    // closeEvent may have accepted a close while this function was still busy. The quit it put off
    // happens here, after the result has been shown and recorded, and after a caught exception
    // too.
    if (m_quitWhenLoadEnds)
        QCoreApplication::quit();
}

// The firmware is opened, checked, verified and copied before the port is opened; a file with
// a problem goes to the device only when the person says so. A refusal (a file that cannot be
// read, or with trusted keys no valid signature from one) is told and recorded.
bool TMainForm::firmwareMayBeLoaded(LoadSession& session) {
    FirmwareVerdict verdict;
    {
        // A large file takes a moment.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        // The guard restores the cursor at the end of this block, even when prepare() throws, and
        // so before any of the boxes below opens.
        const auto restoreCursor = qScopeGuard([] { QGuiApplication::restoreOverrideCursor(); });
        verdict = session.prepare();
    }
    // Any file that could be read gets its summary, also one that is then refused or declined.
    if (session.fileRead()) {
        // The file's summary, where the file is named.
        QString summary = summaryText(session.check().summary);
        if (session.signature().news())
            summary += QLatin1Char('\n') + signatureSummary(session.signature());
        edFileName->setToolTip(summary);
    }
    switch (verdict) {
    case FirmwareVerdict::Ready:
    case FirmwareVerdict::NotThere:
        return true;
    case FirmwareVerdict::Refused: {
        // Trust is not the person's to waive: OK is the only answer.
        QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                        withUnbrokenPaths(session.refusal() +
                                          QStringLiteral("\n\nNothing was sent to the device.")),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::RichText);
        box.setObjectName(QStringLiteral("FirmwareRefusedBox"));
        box.exec();
        // Recorded here because false makes btnLoadClick skip its own recording. A file the person
        // declines further down also returns false, but leaves no record.
        recordLoad(session, session.refusedResult());
        return false;
    }
    case FirmwareVerdict::Problems:
        break;
    }
    const FirmwareCheck& check = session.check();
    const QString name = QFileInfo(QFile::decodeName(FirmwareFileName)).fileName();
    // Relies on the Problems verdict coming with at least one entry, as constFirst() must not be
    // called on an empty list.
    const FirmwareProblem& first = check.problems.constFirst();
    QString what = first.line > 0
                       ? QStringLiteral("Line %1 of %2: %3").arg(first.line).arg(name, first.text)
                       : QStringLiteral("%1: %2").arg(name, first.text);
    if (check.problemCount > 1)
        what += check.problemCount == 2
                    ? QStringLiteral(" (and 1 more problem)")
                    : QStringLiteral(" (and %1 more problems)").arg(check.problemCount - 1);
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kApplicationTitle),
                    QStringLiteral("%1. Load this file anyway?").arg(what),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Both Return and Escape answer No, so it takes a deliberate Yes to send a file with problems.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// The device name has to be in the record before finishRecord() completes it. The log object is
// made at the first load that is recorded, and later ones append through the same object, whose
// failure message comes back as text and not as an exception.
void TMainForm::recordLoad(LoadSession& session, const LoadResult& result) {
    session.record().device = ComPort->openedDevice();
    const LoadRecord& record = session.finishRecord(result, ComPort->TraceName());
    if (!m_loadLog)
        m_loadLog = std::make_unique<LoadLog>(defaultLoadLogPath(traceFilePath()));
    const QString problem = m_loadLog->append(record);
    if (!problem.isEmpty())
        showErrorBox(this, problem);
}

void TMainForm::showOutcome(const LoadResult& result) {
    if (result.outcome == LoadOutcome::Confirmed) {
        lblStatus->setText(QStringLiteral("Load confirmed by the device"));
        return;
    }
    // Only the first line of the message fits the status line, and its pointer to Help is cut off:
    // "No answer - see Help" becomes "No answer". Both tails are listed because neither one ends
    // with the other.
    QString why = result.message.section(QLatin1Char('\n'), 0, 0);
    for (const QLatin1String tail :
         {QLatin1String(" - please see Help"), QLatin1String(" - see Help")}) {
        if (why.endsWith(tail))
            why.chop(tail.size());
    }
    if (why.isEmpty())
        why = QStringLiteral("see the trace");
    const QString words = deviceErrorWords(m_received);
    // Both texts go in through one arg() call, so a "%2" that happens to be in the first is not
    // taken for the place of the second.
    lblStatus->setText(words.isEmpty()
                           ? QStringLiteral("Load not confirmed by the device: %1").arg(why)
                           : QStringLiteral("Load not confirmed by the device: %1 (the device "
                                            "said \"%2\")")
                                 .arg(why, words));
}

// Runs on every change of the file name box. During a load the gauge and time belong to that load
// and are kept. Once another name has cleared them, typing the old name back does not restore
// them, since the remembered name is gone too.
void TMainForm::forgetLastLoadFor(const QString& fileName) {
    if (m_loadRunning || fileName == m_lastLoadedFile)
        return;
    m_lastLoadedFile.clear();
    Meter->setProgress(0);
    edTime->clear();
    lblStatus->clear();
}

void TMainForm::btnBrowseClick() {
    guarded([this] {
        QFileDialog OpenDialog(this);
        OpenDialog.setAcceptMode(QFileDialog::AcceptOpen);
        OpenDialog.setFileMode(QFileDialog::AnyFile); // the file need not exist
        OpenDialog.setNameFilter(QStringLiteral("Text Files (*.txt)"));
        const QString proposed = edFileName->text();
        if (!proposed.isEmpty()) {
            const QFileInfo info(proposed);
            // When the folder does not exist the dialog starts where it would by itself, and the
            // file name is still proposed.
            if (info.absoluteDir().exists())
                OpenDialog.setDirectory(info.absolutePath());
            OpenDialog.selectFile(info.fileName());
        }
        if (OpenDialog.exec() == QDialog::Accepted && !OpenDialog.selectedFiles().isEmpty())
            edFileName->setText(QDir::toNativeSeparators(OpenDialog.selectedFiles().constFirst()));
        // Done after Cancel too, so a name typed into the box by hand is taken over before the
        // settings are written.
        FirmwareFileName = QFile::encodeName(edFileName->text());
        WriteSettings();
    });
}

void TMainForm::btnSetupClick() {
    guarded([this] {
        {
            // The block destroys the form before the settings are written, which happens whichever
            // way the form was closed.
            TSetupForm SetupForm(this);
            SetupForm.exec();
        }
        WriteSettings();
    });
}

void TMainForm::btnHelpClick() {
    guarded([this] { ShowHelpTopic(this, QStringLiteral("Help")); });
}

// Returning early leaves the box as it is, so the time of the last load stays readable after it
// has ended.
void TMainForm::Timer1Timer() {
    if (LoadState == lsReady)
        return;
    guarded([this] { edTime->setText(elapsedText(millisecondClock(), LoadStartTime)); });
}

// Data and timer triggers go to the same HandleTrigger, with only the handle to tell them apart.
// An exception it raises is shown here instead of passing into the event loop.
void TMainForm::ComPortTriggerData(quint16 handle) {
    guarded([this, handle] { HandleTrigger(*ComPort, handle); });
}

void TMainForm::ComPortTriggerTimer(quint16 handle) {
    guarded([this, handle] { HandleTrigger(*ComPort, handle); });
}

// Says yes only while LoadState is lsReady. In the other states the close is refused even when the
// person answers Yes: that ends the wait, and the window has to be closed again afterwards.
bool TMainForm::FormCloseQuery() {
    if (LoadState == lsReady)
        return true;
    // The wait for the device's final answer has no limit, and a device holding XOFF can stop
    // the transmission for ever; let the person end either wait.
    if (MayStopWaiting()) {
        // The stall time is cut to whole seconds, so 45999 ms reads as 45.
        const QString situation =
            AwaitingFinalAnswer()
                ? QStringLiteral("The firmware has been sent and the device has not yet "
                                 "confirmed it.")
                : QStringLiteral("The device has taken no data for %1 seconds: it is holding "
                                 "the transfer.")
                      .arg(TransferStalledMs() / 1000);
        QMessageBox box(QMessageBox::Question, QString::fromLatin1(kApplicationTitle),
                        situation + QStringLiteral(" Stop waiting for the device?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        box.setWindowModality(Qt::WindowModal); // the help window stays usable
        // The device may go on while the box is open: then there is nothing left to stop.
        if (box.exec() == QMessageBox::Yes && MayStopWaiting())
            EndLoadWait();
    }
    return false;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Starts as false so that an exception in the query, which guarded shows, leaves the window
    // open.
    bool canClose = false;
    guarded([this, &canClose] { canClose = FormCloseQuery(); });
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    // The application ends with this window, help window or not; a load still closing its
    // link (its one-second wait) finishes first.
    if (m_loadRunning)
        m_quitWhenLoadEnds = true;
    else
        QCoreApplication::quit();
}

} // namespace tqx
