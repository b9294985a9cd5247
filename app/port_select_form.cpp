/*
 * Lets the person pick another serial port from a list of candidates. choosePortInDialog builds
 * the form, runs it modally and returns the chosen name, or nothing when it is cancelled. Inside
 * the form showDetails follows the combo box, using the row number as an index into m_candidates,
 * so the two must stay in the same order.
 */
#include "port_select_form.h"

#include "dialog_font.h"

#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

namespace tqx {

namespace {
// A busy /dev/ttyUSB0 described as "USB Serial" gives that device on the first line and "USB
// Serial (in use)" on the second; without a description the mark follows the device itself.
QString detailsOf(const PortCandidate& c) {
    QString text = c.device;
    if (!c.description.isEmpty())
        text += QStringLiteral("\n") + c.description;
    if (c.busy)
        text += QStringLiteral(" (in use)");
    return text;
}
} // namespace

TPortSelectForm::TPortSelectForm(const QList<PortCandidate>& candidates, QWidget* parent)
    : QDialog(parent), m_candidates(candidates) {
    setWindowTitle(QStringLiteral("Select Port"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    if (parent)
        setWindowModality(Qt::WindowModal); // the help window stays usable
    setFont(classicDialogFont());
    // Wider than the classic 220 pixels: the device and its USB description sit beside the list.
    setFixedSize(320, 131);

    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setGeometry(8, 8, 304, 40);
    auto* line1 = new QLabel(QStringLiteral("The configured serial port is not valid."), frame);
    line1->setGeometry(8, 4, 288, 15);
    auto* line2 = new QLabel(QStringLiteral("Please choose another port."), frame);
    line2->setGeometry(8, 20, 288, 15);

    PortsComboBox = new QComboBox(this);
    PortsComboBox->setEditable(false);
    PortsComboBox->setGeometry(8, 56, 80, 21);
    // Rows are added in list order and not sorted, which keeps row and candidate numbers equal.
    for (const PortCandidate& c : candidates) {
        PortsComboBox->addItem(c.name);
        PortsComboBox->setItemData(PortsComboBox->count() - 1, detailsOf(c), Qt::ToolTipRole);
    }
    m_details = new QLabel(this);
    m_details->setGeometry(96, 54, 216, 28);
    m_details->setWordWrap(false);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (candidates.isEmpty())
        m_details->setText(QStringLiteral("No serial ports were found."));
    connect(PortsComboBox, &QComboBox::currentIndexChanged, this, &TPortSelectForm::showDetails);
    // The first item added became current before the signal was connected, so setCurrentIndex(0)
    // changes nothing and the details have to be filled in by a direct call.
    if (!candidates.isEmpty()) {
        PortsComboBox->setCurrentIndex(0);
        showDetails(0);
    }

    OkBtn = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"),
                            this);
    OkBtn->setGeometry(78, 98, 75, 25);
    OkBtn->setDefault(true);
    AbortBtn = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                               QStringLiteral("Cancel"), this);
    AbortBtn->setGeometry(166, 98, 75, 25);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(AbortBtn, &QPushButton::clicked, this, &QDialog::reject);

    // Subtracting the form's own centre turns the screen's centre into a top left corner: on 1920
    // by 1080, (959, 539) less (159, 65) gives (800, 474).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// The combo box reports -1 when no row is current; the text then stays as it was.
void TPortSelectForm::showDetails(int index) {
    if (index >= 0 && index < m_candidates.size())
        m_details->setText(detailsOf(m_candidates.at(index)));
}

QString TPortSelectForm::selectedText() const {
    return PortsComboBox->currentText();
}

// OK on an empty list returns an empty string, while Cancel returns no value, so the two remain
// distinct for the caller.
std::optional<QString> choosePortInDialog(QWidget* parent, const QList<PortCandidate>& candidates) {
    TPortSelectForm form(candidates, parent);
    if (form.exec() != QDialog::Accepted)
        return std::nullopt;
    return form.selectedText();
}

} // namespace tqx
