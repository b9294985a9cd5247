// Gives the keyboard focus back to the slot grid when a button took it by its Alt key or a
// click: those were actions, not a move, and the operator's next Space or Enter is meant for
// the tile that flashes or is selected, never for the button last pressed. A button reached
// with Tab keeps the focus, so that Space presses it as chosen.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace tqx::station {

class FocusReturn : public QObject {
    Q_OBJECT
public:
    // home: where the focus goes back to; it outlives nothing it does not own.
    explicit FocusReturn(QWidget* home, QObject* parent = nullptr);

    void watch(QWidget* button);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> home_;
};

} // namespace tqx::station
