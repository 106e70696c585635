#pragma once

#include <QComboBox>
#include <QMenu>
#include <QPointer>
#include <QVariantList>

#include <functional>

// A combo box that shows a pop-up menu of its values instead of its own list, and reports the pick
// through `chenged`.
class MenuComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit MenuComboBox(QWidget* parent = nullptr);

    std::function<void(MenuComboBox*)> chenged;

    // The values of the box: the items' texts, unless values of other kinds were set.
    QVariantList objectValues() const;
    void setObjectValues(const QVariantList& values);

    // Picks the item of the menu entry (its index is the entry's tag) and reports it.
    void clickedWithItem(QAction* item);

    // The menu shown by the last click, while it exists.
    QMenu* shownMenu() const { return menu_.data(); }
    // Where the last menu was placed, in the box's coordinates.
    QPoint shownMenuLocation() const { return menuLocation_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showPopup() override;

  private:
    void popUpValues();
    QVariantList values_;
    bool hasOwnValues_ = false;
    QPointer<QMenu> menu_;
    QPoint menuLocation_;
};
