// The error a settings write raises. Its message is what a person reads: either
// "Unable to write to <path>" or why a value cannot be stored at all.
#pragma once

#include <QString>
#include <stdexcept>

namespace tqx {

class SettingsError : public std::runtime_error {
public:
    explicit SettingsError(const QString& message) : std::runtime_error(message.toStdString()) {}

    QString message() const { return QString::fromStdString(what()); }
};

} // namespace tqx
