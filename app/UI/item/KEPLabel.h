#pragma once

#include "QXTextField.h"

// A read-only, selectable label with a clear background that shows its whole text as a tool tip when
// the text is cut.
class KEPLabel : public QXTextField {
    Q_OBJECT
  public:
    explicit KEPLabel(QWidget* parent = nullptr);
};
