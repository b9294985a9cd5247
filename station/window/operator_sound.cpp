/*
 * Prepares both sounds once at construction and only starts them afterwards. With no output device
 * at that moment both pointers stay null, and play() merely counts.
 */
#include "window/operator_sound.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace tqx::station {

namespace {

std::unique_ptr<QSoundEffect> effect(const QString& resource) {
    auto sound = std::make_unique<QSoundEffect>();
    sound->setSource(QUrl(resource));
    return sound;
}

} // namespace

OperatorSound::OperatorSound(bool enabled, QObject* parent) : QObject(parent), enabled_(enabled) {
    if (enabled_ && !QMediaDevices::defaultAudioOutput().isNull()) {
        failure_ = effect(QStringLiteral("qrc:/sounds/failure.wav"));
        confirmed_ = effect(QStringLiteral("qrc:/sounds/confirmed.wav"));
    }
}

// Defined here because unique_ptr needs the complete QSoundEffect, which the header only declares.
OperatorSound::~OperatorSound() = default;

void OperatorSound::play(Kind kind) {
    // Switched off, a request is not even counted.
    if (!enabled_) {
        return;
    }
    (kind == Kind::Failure ? failures_ : confirmations_) += 1;
    QSoundEffect* sound = kind == Kind::Failure ? failure_.get() : confirmed_.get();
    if (sound) {
        sound->play();
    }
}

} // namespace tqx::station
