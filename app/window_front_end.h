// How a load reaches the person in the GUI: the error box, the default exception box, the
// Select Port dialog and the window's gauge.
#pragma once

#include "load/front_end.h"

class QWidget;

namespace tqx {

class TProgressGauge;

class WindowFrontEnd : public LoadFrontEnd {
public:
    WindowFrontEnd(QWidget* window, TProgressGauge* gauge);

    void showError(const QString& message) override;
    void showException(const QString& message) override;
    std::optional<QString> choosePort(const QList<PortCandidate>& candidates) override;
    ProgressDisplay& progressDisplay() override;

private:
    QWidget* m_window;
    TProgressGauge* m_gauge;
};

// The error box: "Error", error icon, one OK; modal to the window only, so the help window
// stays usable while the person reads it.
void showErrorBox(QWidget* parent, const QString& message);

} // namespace tqx
