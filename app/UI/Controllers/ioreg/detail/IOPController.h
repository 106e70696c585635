#pragma once

#include "IONode.h"
#include "ViewController.h"

#include "foundation/NotificationCenter.h"

#include <QPointer>

#include <vector>

class KEPLabel;
class LineLabelView;
class XibScrollView;

// The header of the entry selected in the device tree: a title bar with the entry's name, then its class
// chain, the bundle of its class, its retain and busy counts and, for services, whether the service is
// registered, matched and active. Follows "SelectNode"; shows nothing of its own until the first selection.
class IOPController : public ViewController {
    Q_OBJECT
  public:
    explicit IOPController(QObject* parent = nullptr);
    ~IOPController() override;

    IONode::Ptr node;
    KEPLabel* titleLbl = nullptr;
    QPointer<XibScrollView> scrollView;
    LineLabelView* classLine = nullptr;
    LineLabelView* bundleLine = nullptr;
    LineLabelView* rCount = nullptr;
    LineLabelView* busyCount = nullptr;
    LineLabelView* registeredLine = nullptr;
    LineLabelView* matchedLine = nullptr;
    LineLabelView* activeline = nullptr;
    std::vector<ns::NotificationCenter::Token> notifications;

    void viewDidLoad() override;
    void setupViews();
    // The handler of "SelectNode".
    void nodeSelected(const ns::Notification& notification);
    // Fills the title and the rows from `node`; nothing while there is none.
    void refresh();

  private:
    bool fieldsInView_ = false;
};
