#include "radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <algorithm>

namespace tqx {

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), m_group(new QButtonGroup(this)) {
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items.at(i), this);
        m_group->addButton(button, i);
    }
    placeItems();
}

int TRadioGroup::itemIndex() const {
    return m_group->checkedId();
}

void TRadioGroup::setItemIndex(int index) {
    if (QAbstractButton* button = m_group->button(index)) {
        button->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its last checked button; lift that for a moment.
    m_group->setExclusive(false);
    for (QAbstractButton* button : m_group->buttons())
        button->setChecked(false);
    m_group->setExclusive(true);
}

QRadioButton* TRadioGroup::item(int index) const {
    return qobject_cast<QRadioButton*>(m_group->button(index));
}

int TRadioGroup::count() const {
    return static_cast<int>(m_group->buttons().size());
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    placeItems();
}

QRect TRadioGroup::insideFrame() const {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this);
}

// Items share the space inside the frame evenly, as a classic radio group lays them out.
// The frame's top edge sits where the style draws it below the caption, which depends on
// the font: a fixed offset puts the first item on the edge under a taller stand-in font.
void TRadioGroup::placeItems() {
    const int n = count();
    if (n == 0)
        return;
    const QRect inside = insideFrame().adjusted(4, 2, -4, -2);
    const int step = inside.height() / n;
    for (int i = 0; i < n; ++i) {
        QAbstractButton* button = m_group->button(i);
        const int h = std::min(step, button->sizeHint().height());
        button->setGeometry(inside.left(), inside.top() + i * step + (step - h) / 2, inside.width(),
                            h);
    }
}

} // namespace tqx
