/*
 * Keeps the state, check mark and title in step, whether a click or setState() starts the change.
 */
#include "SwButton.h"

SwButton::SwButton(QWidget* parent) : QPushButton(parent) {
    // A click on a checkable button changes the state like setState does.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
        // For on and off, setState() stores state_ before calling setChecked(), so the signal that
        // follows finds them equal and recursion stops here.
        if ((checked ? stateOn : stateOff) != state_)
            setState(checked ? stateOn : stateOff);
    });
}

void SwButton::setTitle(const QString& title) {
    setText(title);
    orginTitle = text();
}

void SwButton::setState(int state) {
    state_ = state;
    if (isCheckable() && isChecked() != (state == stateOn))
        setChecked(state == stateOn);
    const auto entry = stateTitle.find(state_);
    setTitle(entry != stateTitle.end() ? entry->second : orginTitle);
}
