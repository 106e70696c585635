#pragma once

// The dark palette that the screen tests give the application for their dark pictures: Fusion's roles, each
// turned dark, so that no role keeps a light colour that a widget could paint with.

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <memory>
#include <utility>

#include "SystemAppearance.h"

namespace testui {

inline QPalette darkPalette() {
    static const std::pair<QPalette::ColorRole, QColor> roles[] = {
        {QPalette::Window, QColor(40, 40, 42)},      {QPalette::WindowText, QColor(230, 230, 230)},
        {QPalette::Base, QColor(30, 30, 32)},        {QPalette::AlternateBase, QColor(44, 44, 46)},
        {QPalette::Text, QColor(230, 230, 230)},     {QPalette::PlaceholderText, QColor(140, 140, 140)},
        {QPalette::Button, QColor(58, 58, 60)},      {QPalette::ButtonText, QColor(230, 230, 230)},
        {QPalette::Highlight, QColor(10, 95, 200)},  {QPalette::HighlightedText, QColor(Qt::white)},
        {QPalette::ToolTipBase, QColor(58, 58, 60)}, {QPalette::ToolTipText, QColor(230, 230, 230)},
        {QPalette::Light, QColor(75, 75, 77)},       {QPalette::Midlight, QColor(62, 62, 64)},
        {QPalette::Mid, QColor(70, 70, 72)},         {QPalette::Dark, QColor(20, 20, 22)},
    };
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p = fusion ? fusion->standardPalette() : QPalette();
    for (const auto& [role, colour] : roles)
        p.setColor(role, colour);
    return p;
}

// Light or dark: the application's palette (the one it had at the first call, or the dark one) and the
// appearance that the named colours follow.
inline void setAppearance(bool dark) {
    static const QPalette light = QApplication::palette();
    SystemAppearance::setDarkOverride(dark);
    QApplication::setPalette(dark ? darkPalette() : light);
}

} // namespace testui
