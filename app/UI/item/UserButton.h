#pragma once

#include <QCheckBox>

#include <any>

// A check box with a slot for its owner's data.
class UserButton : public QCheckBox {
    Q_OBJECT
  public:
    explicit UserButton(QWidget* parent = nullptr);

    std::any userInfo;
};
