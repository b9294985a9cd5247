/*
 * Shows an error message in a modal box and returns once the person has closed it.
 */
#include "exception_box.h"

#include <QMessageBox>

namespace tqx {

QString exceptionBoxText(const QString& message) {
    // Compared by character code: "Load failed" gains a full stop, while "Load failed." and "Load
    // failed!" stay as they are.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

void showExceptionBox(QWidget* parent, const QString& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                    exceptionBoxText(message), QMessageBox::Ok, parent);
    if (parent)
        box.setWindowModality(Qt::WindowModal); // the help window stays usable
    box.exec();
}

} // namespace tqx
