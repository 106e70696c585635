/*
 * Builds the check box by handing its parent to QCheckBox.
 */
#include "UserButton.h"

UserButton::UserButton(QWidget* parent) : QCheckBox(parent) {}
