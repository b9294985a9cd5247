// A barcode scanner at the station window: a USB scanner is a keyboard that types a label's
// text and Enter far faster than a hand can. A burst of printable keys ending in Enter, each
// within kGapMs of the last, is taken as one scan; anything slower was typed by a person and
// goes where it was going (the tile's keys, R, Space, Enter), a moment late. Keys typed into
// a text field are never taken.
//
// The gaps are measured between the key events' own timestamps, taken where the keys were
// typed, never by when this thread gets to them: a window busy for a moment mid-scan still sees
// one burst. A burst that is cut all the same (more than one key without Enter, or a burst that
// follows such keys without a pause) is a broken scan: it is dropped whole, its Enter with it,
// and broken() says so. A scan is the label's text or nothing.
//
// Contract: watches the key events of one window's widgets through an application event
// filter while it exists; emits scanned() with the text, untrimmed.
#pragma once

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
    void broken(); // a scan came in cut and was dropped

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct HeldKey {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    };
    bool takes(QObject* watched, const QKeyEvent& key) const;
    // Whether a key stamped `at` follows the last key seen within kGapMs.
    bool follows(quint64 at) const;
    // The held keys end without Enter: one is a person's and is delivered as it would have been;
    // more were a scanner's, cut short, and are dropped with whatever follows them closely.
    void endBurst();
    void replay();

    QWidget* window_;
    QList<HeldKey> held_;
    QPointer<QObject> heldFor_; // where the held keys were going
    quint64 lastStamp_ = 0;     // of the last key seen, held or not
    bool seenKey_ = false;
    bool dropping_ = false;          // the keys now coming follow a dropped burst
    bool replayedLast_ = false;      // the last key seen was delivered as a person's
    bool heldFollowsReplay_ = false; // the held burst began close behind such a key
    QTimer replayTimer_;
    bool replaying_ = false;
};

} // namespace tqx::station
