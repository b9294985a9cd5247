// TMainForm: the utility's one main window. It owns the serial port a load drives, the
// device-output pane, the gauge and the one-second elapsed-time timer, and runs a load from
// its Load button. It refuses to close while a load is in a protocol state; the person may
// end the unbounded wait for the device's final answer. Handlers catch everything they
// raise and show it in the default exception box. A status line under the buttons says how the
// last load ended; the device's own error words are named in the error box, which opens below
// the window so that the device output stays in sight.
#pragma once

#include "record/load_log.h"
#include "session/load_session.h"
#include "window_front_end.h"

#include <QWidget>
#include <functional>
#include <memory>

class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace tqx {

class TProgressGauge;
class TSerialPort;
class TTerminalPane;

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    QPushButton* btnLoad = nullptr;
    QPushButton* btnClose = nullptr;
    QPushButton* btnSetup = nullptr;
    QPushButton* btnHelp = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* edFileName = nullptr;
    QPushButton* btnBrowse = nullptr;
    QLineEdit* edTime = nullptr;
    QTimer* Timer1 = nullptr;
    TSerialPort* ComPort = nullptr;
    TTerminalPane* Terminal = nullptr;
    QLabel* Label2 = nullptr;
    TProgressGauge* Meter = nullptr;
    // Under the buttons: how the last load ended, in words ("Load confirmed by the device").
    QLabel* lblStatus = nullptr;
    quint32 LoadStartTime = 0;

    // True while btnLoadClick runs (from the button until the link is closed).
    bool loadRunning() const { return m_loadRunning; }
    // The site's trusted key folder, read before every load; tests point it elsewhere.
    void setTrustedKeysFolder(const QString& folder) { m_trustedKeysFolder = folder; }

public slots:
    void btnLoadClick();
    void btnBrowseClick();
    void btnSetupClick();
    void btnHelpClick();
    void Timer1Timer();
    void ComPortTriggerData(quint16 handle);
    void ComPortTriggerTimer(quint16 handle);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    bool FormCloseQuery();
    void setLoadButtonsEnabled(bool enabled);
    bool firmwareMayBeLoaded(LoadSession& session);
    void showException(const QString& message);
    // Runs a handler's body; whatever it throws is shown in the exception box and goes no
    // further (never into the event loop).
    void guarded(const std::function<void()>& body);
    void recordLoad(LoadSession& session, const LoadResult& result);
    void showOutcome(const LoadResult& result);
    // The last load's gauge, time and status go once another file is named: they are not its.
    void forgetLastLoadFor(const QString& fileName);

    std::unique_ptr<WindowFrontEnd> m_frontEnd;
    std::unique_ptr<LoadLog> m_loadLog; // one per window: a failure to write it is told once
    bool m_loadRunning = false;
    bool m_quitWhenLoadEnds = false;
    bool m_shown = false;
    QString m_settingsProblem; // shown once, when the window first shows
    QString m_trustedKeysFolder;
    QByteArray m_received;    // the end of what the device printed in this load
    QString m_lastLoadedFile; // the file the gauge, time and status speak of
};

} // namespace tqx
