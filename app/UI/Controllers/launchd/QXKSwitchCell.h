#pragma once

#include "KEPSwitch.h"

#include <QWidget>

#include <functional>

// The startup-items table's switch cell: an on/off switch of 34 x 16 points, 10 points in from the left and
// centred vertically. A click flips the switch and then calls `changed`, which sees the new state.
class QXKSwitchCell : public QWidget {
    Q_OBJECT
  public:
    explicit QXKSwitchCell(QWidget* parent = nullptr);

    KEPSwitch* swb = nullptr;
    std::function<void(QXKSwitchCell*)> changed;

    // A switch that only shows a state: it takes no clicks and is drawn faded.
    void setReadOnly(bool readOnly);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void place();
};
