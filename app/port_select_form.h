// TPortSelectForm: the "Select Port" dialog a load shows when no port is configured. The
// list holds "COMn" entries (their device and description shown beside the list); the
// caller reads the selected entry's text after OK.
#pragma once

#include "serial_port.h"

#include <QDialog>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace tqx {

class TPortSelectForm : public QDialog {
    Q_OBJECT
public:
    explicit TPortSelectForm(const QList<PortCandidate>& candidates, QWidget* parent = nullptr);

    // The selected entry's text; empty when the list is empty.
    QString selectedText() const;

    QComboBox* PortsComboBox = nullptr;
    QPushButton* OkBtn = nullptr;
    QPushButton* AbortBtn = nullptr;

private:
    void showDetails(int index);

    QLabel* m_details = nullptr;
    QList<PortCandidate> m_candidates;
};

// Runs the dialog modally: the entry's text on OK (empty with an empty list), nothing on
// any other ending.
std::optional<QString> choosePortInDialog(QWidget* parent, const QList<PortCandidate>& candidates);

} // namespace tqx
