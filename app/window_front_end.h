// How a load reaches the person in the GUI: the error box, the default exception box, the
// Select Port dialog and the window's gauge.
#pragma once

#include "load/front_end.h"

#include <functional>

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
    // The device's error words so far in this load, named in the error box; may be unset.
    void setDeviceWords(std::function<QString()> words) { m_deviceWords = std::move(words); }

private:
    QWidget* m_window;
    TProgressGauge* m_gauge;
    std::function<QString()> m_deviceWords;
};

// The error box: "Error", error icon, one OK; modal to the window only, so the help window
// stays usable while the person reads it. It opens below the window where the screen has room,
// so that the device output stays in sight. With deviceWords, what the device said of the error
// ("error 42") is named under the message, followed while the box is open (the rest of the
// device's line may still be arriving).
void showErrorBox(QWidget* parent, const QString& message,
                  const std::function<QString()>& deviceWords = {});

} // namespace tqx
