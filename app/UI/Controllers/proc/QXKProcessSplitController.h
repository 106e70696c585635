#pragma once

#include "SplitViewController.h"

// The split view of the process tab: the process page (tool bar and table) above, and below it the panes of
// the selected process (its info panel and its details) once their scenes exist.
class QXKProcessSplitController : public SplitViewController {
    Q_OBJECT
  public:
    explicit QXKProcessSplitController(QObject* parent = nullptr);

    // The process page takes three fifths of the height, the panes of the selected process the rest.
    void loadView() override;
};
