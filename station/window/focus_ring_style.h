// A style over the application's own that rings the widget with the keyboard focus in a
// 2-pixel line of the palette's highlight colour: the styles' own focus marks are a pixel wide
// and easy to lose from across a bench. Everything else is drawn by the style underneath.
#pragma once

#include <QProxyStyle>

namespace tqx::station {

class FocusRingStyle : public QProxyStyle {
public:
    static constexpr int kWidth = 2;

    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

} // namespace tqx::station
