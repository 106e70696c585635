#pragma once

#include "QXKProcDetailProtocol.h"
#include "ViewController.h"

#include "foundation/NotificationCenter.h"

#include <QLabel>
#include <QPointer>

#include <vector>

class KEPLabel;
class SegmentedControl;

// The header of a process's details: a bar with the process's icon and name and the segmented control that
// chooses the detail page, a separator line, and below them the container that embeds the split view of the
// detail pages. It follows the process table's selection ("VNTProcTableController.seletedChanged"), shows the
// process in its bar and hands it to every controller of the embedded split view that takes a process. A
// click on a segment posts "tabChanged" with the segment's index.
class QXKProcDetailController : public ViewController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    static constexpr const char* kTabChanged = "tabChanged";
    // The titles of the segments, in the order of the detail pages.
    static const QStringList& segmentTitles();

    explicit QXKProcDetailController(QObject* parent = nullptr);
    ~QXKProcDetailController() override;

    QPointer<QLabel> icon;
    QPointer<KEPLabel> titleLbl;
    QPointer<QWidget> line;
    QPointer<SegmentedControl> segment;
    QPointer<QWidget> containerView;
    QPointer<QWidget> topBar;
    std::vector<ns::NotificationCenter::Token> notifs;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    // Shows the process in the bar and hands it to the controllers of the embedded split view.
    void updateHeader();

    void loadView() override;
    void viewDidLoad() override;

  private:
    std::shared_ptr<QXKProcess> proc_;
};
