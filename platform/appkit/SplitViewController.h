#pragma once

#include "ViewController.h"

#include <QSplitter>

#include <vector>

// A controller whose view is a split view with one pane per item: each item is a child controller whose view
// fills its pane. The panes are arranged side by side (horizontal) or one above the other (vertical).
class SplitViewController : public ViewController {
    Q_OBJECT
  public:
    explicit SplitViewController(QObject* parent = nullptr);

    Qt::Orientation orientation() const { return orientation_; }
    void setOrientation(Qt::Orientation orientation);

    // Adds an item at the end (the controller becomes a child of this one).
    void addSplitViewItem(ViewController* item);
    // Takes an item out: its view leaves the split view and the controller stops being a child (the caller
    // owns it then).
    void removeSplitViewItem(ViewController* item);
    const std::vector<ViewController*>& splitViewItems() const { return items_; }

    QSplitter* splitView() const { return splitter_; }

    void loadView() override;

  private:
    Qt::Orientation orientation_ = Qt::Horizontal;
    std::vector<ViewController*> items_;
    QSplitter* splitter_ = nullptr;
};
