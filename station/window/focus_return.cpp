#include "window/focus_return.h"

#include <QFocusEvent>
#include <QTimer>
#include <QWidget>

namespace tqx::station {

FocusReturn::FocusReturn(QWidget* home, QObject* parent) : QObject(parent), home_(home) {}

void FocusReturn::watch(QWidget* button) {
    button->installEventFilter(this);
}

bool FocusReturn::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        // A checkable button takes the focus for its Alt key with no reason given.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::ShortcutFocusReason || reason == Qt::MouseFocusReason ||
            reason == Qt::OtherFocusReason) {
            // After the button has its focus event: a box its click opens restores the focus
            // to the grid as well.
            QTimer::singleShot(0, this, [this] {
                if (home_ != nullptr && home_->isEnabled() && home_->isVisible()) {
                    home_->setFocus(Qt::OtherFocusReason);
                }
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tqx::station
