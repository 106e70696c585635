#pragma once

#include "DictArrayController.h"
#include "QXTableView.h"
#include "ViewController.h"

#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"

#include <QPointer>

#include <vector>

class KEPLabel;
class LayoutView;

// The classes of the kernel module selected in the list: a title with the module's identifier, a table of
// its classes (name, superclass, tracking count) and, in the page's class label, the chain of the class
// selected there. Follows "SelectObject"; an empty selection leaves it as it is.
class KextBundleClassesController : public ViewController {
    Q_OBJECT
  public:
    explicit KextBundleClassesController(QObject* parent = nullptr);
    ~KextBundleClassesController() override;

    // The page's class label, handed over by the page.
    QPointer<KEPLabel> classLable;
    KEPLabel* titleLbl = nullptr;
    // The table scrolls itself: it is also the scroll view.
    QPointer<QXTableView> tableView;
    QXTableView* scrollView() const { return tableView.data(); }
    DictArrayController* arrayController = nullptr;
    LayoutView* headerLine = nullptr;
    std::vector<ns::NotificationCenter::Token> notifications;

    const ns::Value::Array& datas() const { return arrayController->content(); }
    void setDatas(ns::Value::Array rows);

    void viewDidLoad() override;
    void viewWillAppear() override;
    // The handler of "SelectObject".
    void selectKext(const ns::Notification& notification);
    // Shows the chain of the class selected in the table in the class label.
    void showInheritance(DictArrayController* controller);

    static std::vector<DictArrayController::Column> columns();

  private:
    bool titleInView_ = false;
};
