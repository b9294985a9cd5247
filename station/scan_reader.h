// A barcode scanner at the station window: a USB scanner is a keyboard that types a label's
// text and Enter far faster than a hand can. A burst of printable keys ending in Enter, each
// within kGapMs of the last, is taken as one scan; anything slower was typed by a person and
// goes where it was going (the tile's keys, R, Space, Enter), a moment late. Keys typed into
// a text field are never taken.
//
// Contract: watches the key events of one window's widgets through an application event
// filter while it exists; emits scanned() with the text, untrimmed.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QKeyEvent;
class QWidget;

namespace tqx::station {

class ScanReader : public QObject {
    Q_OBJECT
public:
    static constexpr int kGapMs = 60;   // scanners type a key every few ms; people far slower
    static constexpr int kShortest = 3; // fewer keys and Enter is a person's

    explicit ScanReader(QWidget* window);
    ~ScanReader() override;

signals:
    void scanned(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct HeldKey {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    };
    bool takes(QObject* watched, const QKeyEvent& key) const;
    void replay(); // the held keys were a person's: delivered as they would have been

    QWidget* window_;
    QList<HeldKey> held_;
    QPointer<QObject> heldFor_; // where the held keys were going
    QElapsedTimer sinceKey_;
    QTimer replayTimer_;
    bool replaying_ = false;
};

} // namespace tqx::station
