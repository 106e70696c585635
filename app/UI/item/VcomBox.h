#pragma once

#include <QComboBox>

// The combo box of the screens' forms.
class VcomBox : public QComboBox {
    Q_OBJECT
  public:
    explicit VcomBox(QWidget* parent = nullptr) : QComboBox(parent) {}
};
