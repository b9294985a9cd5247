// TRadioGroup: a captioned group of radio buttons in one column, read and set by index.
// Unlike a plain exclusive button group it can show nothing selected (index -1), which is
// how it starts; the person can then pick an item but not clear it again.
#pragma once

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

namespace tqx {

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);

    int itemIndex() const;        // -1 when nothing is selected
    void setItemIndex(int index); // -1 clears the selection
    QRadioButton* item(int index) const;
    int count() const;
    // Spreads the items over the space inside the frame; also done on every resize.
    void placeItems();
    // The space inside the frame, below the caption.
    QRect insideFrame() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QButtonGroup* m_group = nullptr;
};

} // namespace tqx
