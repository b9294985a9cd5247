#include "window_front_end.h"

#include "exception_box.h"
#include "port_select_form.h"
#include "progress_gauge.h"

#include <QMessageBox>

namespace tqx {

void showErrorBox(QWidget* parent, const QString& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), message, QMessageBox::Ok,
                    parent);
    if (parent)
        box.setWindowModality(Qt::WindowModal);
    box.exec();
}

WindowFrontEnd::WindowFrontEnd(QWidget* window, TProgressGauge* gauge)
    : m_window(window), m_gauge(gauge) {}

void WindowFrontEnd::showError(const QString& message) {
    showErrorBox(m_window, message);
}

void WindowFrontEnd::showException(const QString& message) {
    showExceptionBox(m_window, message);
}

std::optional<QString> WindowFrontEnd::choosePort(const QList<PortCandidate>& candidates) {
    return choosePortInDialog(m_window, candidates);
}

ProgressDisplay& WindowFrontEnd::progressDisplay() {
    return *m_gauge;
}

} // namespace tqx
