#pragma once

#include <QAction>
#include <QWidget>

#include <functional>

// Closure actions: a closure stored on a control (or a menu item) becomes its action. Setting one
// replaces any earlier closure; setting none removes it. The closure lives as long as its control.
//
// The action of a control is its activation signal: clicked for buttons, activated for combo boxes,
// returnPressed for line edits, valueChanged for sliders and spin boxes; triggered for menu items.
class ActionHandler {
  public:
    using ControlHandler = std::function<void(QWidget*)>;
    using ItemHandler = std::function<void(QAction*)>;

    static void setActionHandler(QWidget* control, ControlHandler handler);
    static ControlHandler actionHandler(const QWidget* control);
    // Calls the stored closure of `control` with `control`, when there is one.
    static void actionFuncWithControl(QWidget* control);

    static void setActionHandler(QAction* item, ItemHandler handler);
    static ItemHandler actionHandler(const QAction* item);
    static void actionFuncWithItem(QAction* item);
};
