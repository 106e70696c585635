#pragma once

#include <QPushButton>
#include <QString>

#include <map>

// A button whose title follows its state: `stateTitle` gives the title of a state; a state without an entry
// shows `orginTitle`, which is the last title set.
class SwButton : public QPushButton {
    Q_OBJECT
  public:
    // Button state values.
    static constexpr int stateOff = 0;
    static constexpr int stateOn = 1;

    explicit SwButton(QWidget* parent = nullptr);

    QString orginTitle;
    std::map<int, QString> stateTitle;

    QString title() const { return text(); }
    // Sets the title and keeps it in `orginTitle`.
    void setTitle(const QString& title);

    int state() const { return state_; }
    // Sets the state (the check mark of a checkable button follows), then the title of that state.
    void setState(int state);

  private:
    int state_ = stateOff;
};
