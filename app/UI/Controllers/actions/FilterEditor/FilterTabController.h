#pragma once

#include "FilterCongure.h"
#include "ViewController.h"

#include <QPointer>
#include <QStackedWidget>

#include <memory>

class ActionFilterViewController;
class VFCViewController;

// The filter editor's three pages, one shown at a time (the editor's segments choose): the process value
// filters, the path value filters and the event types. All three edit the one configuration handed down.
class FilterTabController : public ViewController {
    Q_OBJECT
  public:
    explicit FilterTabController(QObject* parent = nullptr);

    QPointer<VFCViewController> procItem;
    QPointer<VFCViewController> pathItem;
    QPointer<ActionFilterViewController> actionItem;
    std::shared_ptr<FilterCongure> configure;

    void loadView() override;

    int selectedTabViewItemIndex() const;
    void setSelectedTabViewItemIndex(int index);
    // Hands `configure` to the three pages and rebuilds them from it.
    void reload();
    // Adds a row to the shown value-filter page (nothing on the event-type page).
    void addRow();

  private:
    QPointer<QStackedWidget> stack_;
};
