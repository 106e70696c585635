#pragma once

#include "ViewController.h"

#include <QPointer>
#include <QProgressBar>

// The controller of the progress sheet, carrying its progress indicator.
class PorgressViewController : public ViewController {
    Q_OBJECT
  public:
    explicit PorgressViewController(QObject* parent = nullptr);

    QProgressBar* progress() const { return progress_.data(); }
    void setProgress(QProgressBar* progress) { progress_ = progress; }

  private:
    QPointer<QProgressBar> progress_;
};
