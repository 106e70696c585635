#pragma once

#include <QPushButton>

#include <functional>

// A button that carries a selection flag and a closure for its owner; it does nothing with them itself.
class SelectButton : public QPushButton {
    Q_OBJECT
  public:
    explicit SelectButton(QWidget* parent = nullptr);

    bool selected = false;
    std::function<void(SelectButton*)> handlSelectChange;
};
