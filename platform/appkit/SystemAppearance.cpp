/*
 * Answers whether the app is dark, from a forced value if one is set, else by comparing two
 * palette colours at each call.
 */
#include "SystemAppearance.h"

#include <QGuiApplication>
#include <QPalette>

#include <atomic>

namespace {
// -1: follow the palette; 0: light; 1: dark.
std::atomic<int> gOverride{-1};
} // namespace

bool SystemAppearance::isDark() {
    int forced = gOverride.load();
    if (forced >= 0)
        return forced == 1;
    // Without a GUI application object there is no palette to judge, and the answer is light.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void SystemAppearance::setDarkOverride(std::optional<bool> dark) {
    gOverride.store(dark ? (*dark ? 1 : 0) : -1);
}
