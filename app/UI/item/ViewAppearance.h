#pragma once

#include "DynamicColor.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

// Background and border colours kept per view and applied to the view's surface, again before every
// layout pass of that view (a resize, a layout request, a change of palette or style), so that a named
// colour follows the appearance. The first colour set on a view installs its layout hook, once; the hook
// lives as long as the view, and removing its token (deleting it) takes it away.
class ViewAppearance {
  public:
    // The layout hook of the view, or nullptr before the first colour was set.
    static QObject* aspectToken(const QWidget* view);
    static void setAspectToken(QWidget* view, QObject* token);

    static std::optional<DynamicColor> _backgroundColor(const QWidget* view);
    static void set_backgroundColor(QWidget* view, const std::optional<DynamicColor>& color);
    static std::optional<DynamicColor> _borderColor(const QWidget* view);
    static void set_borderColor(QWidget* view, const std::optional<DynamicColor>& color);

    // Applies the colours now: the background becomes the colour the view fills itself with (whatever its
    // background role: window, button or base); the border
    // colour is kept as the colour of the view's border (layerBorderColor), whose width is untouched.
    static void updateAppearanceColor(QWidget* view);

    // The border colour last applied to the view's surface (invalid before any).
    static QColor layerBorderColor(const QWidget* view);
    // The width of the view's border, 0 (no border drawn) until set. With a width and a border colour, the
    // border is drawn along the view's edges, over what the view paints.
    static double layerBorderWidth(const QWidget* view);
    static void setLayerBorderWidth(QWidget* view, double width);
    // The background colour last applied (invalid before any).
    static QColor layerBackgroundColor(const QWidget* view);

    // Test hook: makes the next hook installation fail (the setter then installs nothing, so the next
    // setter call tries again).
    static void failNextInstallForTesting();
};
