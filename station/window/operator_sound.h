// The station's sounds: a failure calls the operator with two low tones, a confirmation gives
// one short high tone, so the two are told apart without looking. Silent when switched off
// (Sound=off in the slots file) or when the machine has no audio output; never an error.
#pragma once

#include <QObject>
#include <memory>

class QSoundEffect;

namespace tqx::station {

class OperatorSound : public QObject {
    Q_OBJECT
public:
    enum class Kind { Failure, Confirmed };

    explicit OperatorSound(bool enabled, QObject* parent = nullptr);
    ~OperatorSound() override;

    void play(Kind kind);

    // What was asked for, played or not (for a look without speakers).
    int requested(Kind kind) const { return kind == Kind::Failure ? failures_ : confirmations_; }
    // Whether anything can be heard: switched on, and an audio output is there.
    bool audible() const { return failure_ != nullptr; }

private:
    std::unique_ptr<QSoundEffect> failure_;
    std::unique_ptr<QSoundEffect> confirmed_;
    bool enabled_ = true;
    int failures_ = 0;
    int confirmations_ = 0;
};

} // namespace tqx::station
