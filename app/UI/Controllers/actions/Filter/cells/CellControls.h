#pragma once

class QCheckBox;
class QComboBox;
class QWidget;

// The controls that the filter tables' cells share.
namespace cellcontrols {
// A check box without a title, 20 points wide, that keeps its width (it gives way after the cell's text).
QCheckBox* makeCheckBox(QWidget* parent);
// A pop-up button without items that takes the width it is given.
QComboBox* makePopUp(QWidget* parent);
} // namespace cellcontrols
