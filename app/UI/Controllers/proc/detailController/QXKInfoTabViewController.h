#pragma once

#include "QXKProcDetailProtocol.h"
#include "TabViewController.h"

#include "foundation/NotificationCenter.h"

#include <QStringList>

#include <vector>

// The detail pages of a process, one shown at a time: base information, threads, open files and memory
// regions (each page from the storyboard "Proc" when its scene is registered, else an empty page in its
// place). "tabChanged" chooses the page; the selected process is handed to the visible page only, when it
// changes and when a page becomes visible.
class QXKInfoTabViewController : public TabViewController, public QXKProcDetailProtocol {
    Q_OBJECT
  public:
    // The scene identifiers of the pages, in the order of the header's segments.
    static const QStringList& pageScenes();

    explicit QXKInfoTabViewController(QObject* parent = nullptr);
    ~QXKInfoTabViewController() override;

    std::vector<ns::NotificationCenter::Token> notifs;

    std::shared_ptr<QXKProcess> proc() const override { return proc_; }
    void setProc(std::shared_ptr<QXKProcess> proc) override;

    void setSelectedTabViewItemIndex(int index) override;
    // Assigns the process to the selected page when it takes one; no other page is told.
    void handProcToSelectedTab();

    void viewDidLoad() override;

  private:
    std::shared_ptr<QXKProcess> proc_;
};
