/*
 * Puts the tab bar and the page switcher side by side in one root view. loadView() creates both
 * child controllers, adds them as children and loads their views; viewDidLoad() then keeps the
 * background in step with the application palette.
 */
#include "QXMainController.h"

#include "QXKMainTabController.h"
#include "QXLeftTabsController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPalette>

QXMainController::QXMainController(QObject* parent) : ViewController(parent) {}

void QXMainController::loadView() {
    auto* root = new LayoutView();
    content = root;
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The page switcher loads first, so it hears the bar's first selection.
    auto* pages = new QXKMainTabController();
    auto* tabs = new QXLeftTabsController();
    addChildViewController(pages);
    addChildViewController(tabs);
    pages_ = pages;
    tabs_ = tabs;
    // The order of these two view() calls decides which child loads first; the order in the layout
    // below only decides their places.
    QWidget* pagesView = pages->view();
    QWidget* tabsView = tabs->view();
    tabsView->setFixedWidth(kTabBarWidth);
    layout->addWidget(tabsView);
    layout->addWidget(pagesView, 1);
    setView(root);
}

void QXMainController::viewDidLoad() {
    if (!content)
        return;
    content->setAutoFillBackground(true);
    content->onLayout = [](LayoutView* view) {
        QPalette palette = view->palette();
        const QColor background = QApplication::palette().color(QPalette::Base);
        // Setting the palette only on a difference keeps a layout pass from triggering needless
        // updates.
        if (palette.color(QPalette::Window) != background) {
            palette.setColor(QPalette::Window, background);
            view->setPalette(palette);
        }
    };
    content->layout();
}
