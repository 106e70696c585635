#pragma once

#include "LayoutView.h"
#include "ViewController.h"

#include <QPointer>

#include "QXKMainTabController.h"
#include "QXLeftTabsController.h"

// The main content: the tab bar on the left and the page switcher beside it, on the control background.
class QXMainController : public ViewController {
    Q_OBJECT
  public:
    static constexpr int kTabBarWidth = 96;

    explicit QXMainController(QObject* parent = nullptr);

    QPointer<LayoutView> content;

    QXLeftTabsController* tabs() const { return tabs_.data(); }
    QXKMainTabController* pages() const { return pages_.data(); }

    void loadView() override;
    void viewDidLoad() override;

  private:
    QPointer<QXLeftTabsController> tabs_;
    QPointer<QXKMainTabController> pages_;
};
