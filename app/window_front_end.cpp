/*
 * Passes a load's errors, port choice and progress to widgets tied to one window. The error box
 * runs its own event loop until dismissed, and a timer in that loop keeps refreshing the device's
 * words.
 */
#include "window_front_end.h"

#include "exception_box.h"
#include "port_select_form.h"
#include "progress_gauge.h"

#include <QMessageBox>
#include <QScreen>
#include <QTimer>

namespace tqx {

namespace {

// Below the window when the screen has room there, else above it, else where Qt puts it.
void placeOutsideOf(QWidget& box, const QWidget& window) {
    const QScreen* screen = window.screen();
    if (screen == nullptr)
        return;
    const QRect room = screen->availableGeometry();
    const QRect frame = window.frameGeometry();
    const QSize size = box.sizeHint();
    // The inner qMax keeps the upper bound from falling below the lower when the box is wider than
    // the screen.
    const int x = qBound(room.left(), frame.center().x() - size.width() / 2,
                         qMax(room.left(), room.right() - size.width()));
    // With the window's bottom at 700, a box 150 high needs 858, which fits a screen ending at
    // 1079.
    if (frame.bottom() + size.height() + 8 <= room.bottom())
        box.move(x, frame.bottom() + 8);
    else if (frame.top() - size.height() - 8 >= room.top())
        box.move(x, frame.top() - size.height() - 8);
}

} // namespace

void showErrorBox(QWidget* parent, const QString& message,
                  const std::function<QString()>& deviceWords) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), message, QMessageBox::Ok,
                    parent);
    QTimer follow;
    if (deviceWords) {
        const auto name = [&box, &deviceWords] {
            const QString words = deviceWords();
            if (!words.isEmpty())
                box.setInformativeText(QStringLiteral("The device said: %1").arg(words));
        };
        // Called once before placing, so that the size hint already counts words that have
        // arrived.
        name();
        follow.setInterval(100);
        QObject::connect(&follow, &QTimer::timeout, &box, name);
        follow.start();
    }
    if (parent) {
        box.setWindowModality(Qt::WindowModal);
        placeOutsideOf(box, *parent);
    }
    box.exec();
}

WindowFrontEnd::WindowFrontEnd(QWidget* window, TProgressGauge* gauge)
    : m_window(window), m_gauge(gauge) {}

void WindowFrontEnd::showError(const QString& message) {
    showErrorBox(m_window, message, m_deviceWords);
}

void WindowFrontEnd::showException(const QString& message) {
    showExceptionBox(m_window, message);
}

std::optional<QString> WindowFrontEnd::choosePort(const QList<PortCandidate>& candidates) {
    return choosePortInDialog(m_window, candidates);
}

// The gauge is dereferenced unchecked, so it must be non-null and outlive this object.
ProgressDisplay& WindowFrontEnd::progressDisplay() {
    return *m_gauge;
}

} // namespace tqx
