// The default exception box: how an error that escaped a handler reaches the person. The
// program always goes on afterwards.
#pragma once

#include <QString>

class QWidget;

namespace tqx {

inline constexpr char kApplicationTitle[] = "TQX520 Firmware Load Utility";

// The message with "." appended when its last character sorts after ".".
QString exceptionBoxText(const QString& message);

// Modal box captioned with the application title, error icon, one OK.
void showExceptionBox(QWidget* parent, const QString& message);

} // namespace tqx
