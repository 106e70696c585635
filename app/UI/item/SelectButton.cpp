/*
 * Constructs a plain push button; both fields keep their in-class defaults.
 */
#include "SelectButton.h"

SelectButton::SelectButton(QWidget* parent) : QPushButton(parent) {}
