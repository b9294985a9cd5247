#include "window/scan_reader.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace tqx::station {

ScanReader::ScanReader(QWidget* window) : QObject(window), window_(window) {
    replayTimer_.setSingleShot(true);
    replayTimer_.setInterval(kGapMs);
    connect(&replayTimer_, &QTimer::timeout, this, &ScanReader::endBurst);
    qApp->installEventFilter(this);
}

ScanReader::~ScanReader() {
    qApp->removeEventFilter(this);
}

bool ScanReader::takes(QObject* watched, const QKeyEvent& key) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || widget->window() != window_ ||
        qobject_cast<QLineEdit*>(widget) != nullptr ||
        qobject_cast<QTextEdit*>(widget) != nullptr ||
        qobject_cast<QPlainTextEdit*>(widget) != nullptr ||
        qobject_cast<QAbstractSpinBox*>(widget) != nullptr) {
        return false;
    }
    if ((key.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != 0) {
        return false; // Alt and Ctrl keys are the window's
    }
    return true;
}

bool ScanReader::follows(quint64 at) const {
    // Window system clocks are 32-bit milliseconds on some platforms: they wrap.
    return seenKey_ && quint32(at - lastStamp_) <= quint32(kGapMs);
}

bool ScanReader::eventFilter(QObject* watched, QEvent* event) {
    if (replaying_ ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)) {
        return false;
    }
    auto& key = static_cast<QKeyEvent&>(*event);
    if (!takes(watched, key)) {
        return false;
    }
    const bool enter = key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter;
    const bool printable = !key.text().isEmpty() && key.text().at(0).isPrint();
    if (!enter && !printable) {
        return false;
    }
    const quint64 at = key.timestamp();
    const bool close = follows(at);
    if (event->type() == QEvent::ShortcutOverride) {
        // Held keys must come as key presses, not fire a tile's shortcut.
        if (printable || (close && (!held_.isEmpty() || dropping_))) {
            event->accept();
            return true;
        }
        return false;
    }
    if (!close) {
        if (!held_.isEmpty()) {
            endBurst();
        }
        dropping_ = false; // a pause: whatever comes now starts afresh
    }
    seenKey_ = true;
    lastStamp_ = at;
    if (dropping_) {
        dropping_ = !enter; // the cut scan's own Enter ends it
        return true;
    }
    if (enter) {
        if (close && held_.size() >= kShortest) {
            const QList<HeldKey> keys = std::exchange(held_, {});
            replayTimer_.stop();
            if (heldFollowsReplay_) {
                // Its first key went to the window already: what is left is no serial.
                emit broken();
                return true;
            }
            QString text;
            for (const HeldKey& k : keys) {
                text += k.text;
            }
            emit scanned(text);
            return true;
        }
        replay();
        replayedLast_ = false;
        return false; // Enter on a tile opens its trace, as ever
    }
    if (held_.isEmpty()) {
        heldFor_ = watched;
        heldFollowsReplay_ = close && replayedLast_;
    }
    replayedLast_ = false;
    held_.append({key.key(), key.modifiers(), key.text()});
    replayTimer_.start();
    return true;
}

void ScanReader::endBurst() {
    replayTimer_.stop();
    if (held_.size() > 1) {
        held_.clear();
        dropping_ = true;
        emit broken();
        return;
    }
    replay();
    replayedLast_ = true;
}

void ScanReader::replay() {
    replayTimer_.stop();
    const QList<HeldKey> keys = std::exchange(held_, {});
    QObject* target = heldFor_.data();
    if (target == nullptr) {
        return;
    }
    replaying_ = true;
    for (const HeldKey& k : keys) {
        // Not spontaneous, so Qt offers it to the shortcuts first (R, Space), as when typed.
        QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, k.text);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, k.key, k.modifiers, k.text);
        QCoreApplication::sendEvent(target, &release);
    }
    replaying_ = false;
}

} // namespace tqx::station
