#pragma once

#include "ViewController.h"

#include <QStackedWidget>

#include <vector>

// A controller whose view shows one of its items at a time, like a tab view without tabs: each item is a
// child controller whose view fills the whole area while it is selected. The first item added is selected.
class TabViewController : public ViewController {
    Q_OBJECT
  public:
    explicit TabViewController(QObject* parent = nullptr);

    // Adds an item at the end (the controller becomes a child of this one).
    void addTabViewItem(ViewController* item);
    const std::vector<ViewController*>& tabViewItems() const { return items_; }

    // The index of the selected item, -1 without items.
    int selectedTabViewItemIndex() const { return selected_; }
    // Shows the item of that index; an index out of range changes nothing. Subclasses that override it call
    // this one to select.
    virtual void setSelectedTabViewItemIndex(int index);
    ViewController* selectedViewController() const;

    QStackedWidget* tabView() const { return stack_; }

    void loadView() override;

  private:
    std::vector<ViewController*> items_;
    QStackedWidget* stack_ = nullptr;
    int selected_ = -1;
};
