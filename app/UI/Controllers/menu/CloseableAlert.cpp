/*
 * Turns a click on the window's close button into a normal response. The filter on the message box
 * catches the close event and calls windowShouldClose(), which records the response in closedWith_
 * and ends the run; runModal() and the sheet's completion then prefer that value to the one Alert
 * reports.
 */
#include "CloseableAlert.h"

#include <QCloseEvent>
#include <QEvent>
#include <QMessageBox>

class CloseableAlert::CloseFilter : public QObject {
  public:
    explicit CloseFilter(CloseableAlert* alert) : alert_(alert) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && watched == alert_->window()) {
            // A message box refuses to close without an escape button; the close button always closes here.
            if (alert_->windowShouldClose()) {
                event->accept();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    CloseableAlert* alert_;
};

CloseableAlert::CloseableAlert() {
    QMessageBox* box = window();
    box->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                        Qt::CustomizeWindowHint);
    filter_ = new CloseFilter(this);
    // The box owns the filter, so the destructor only detaches it.
    filter_->setParent(box);
    box->installEventFilter(filter_);
}

CloseableAlert::~CloseableAlert() {
    if (QMessageBox* box = window())
        box->removeEventFilter(filter_);
}

int CloseableAlert::responseOfClose() const {
    // With three buttons 3 > 1002 - 1000, so the answer is 1002; with two it is closedResponse.
    const int count = static_cast<int>(buttonTitles().size());
    return count > kCloseResponse - firstButtonReturn ? kCloseResponse : closedResponse;
}

bool CloseableAlert::windowShouldClose() {
    // Recorded before done(), because ending the run leads to the code that reads it.
    closedWith_ = responseOfClose();
    if (QMessageBox* box = window()) {
        box->hide();
        box->done(*closedWith_);
    }
    return true;
}

int CloseableAlert::runModal() {
    // A close from an earlier run must not override this run's button.
    closedWith_.reset();
    const int response = Alert::runModal();
    return closedWith_ ? *closedWith_ : response;
}

void CloseableAlert::beginSheetModal(QWidget* parentWindow, std::function<void(int)> completion) {
    closedWith_.reset();
    Alert::beginSheetModal(parentWindow, [this, completion](int response) {
        if (completion)
            completion(closedWith_ ? *closedWith_ : response);
    });
}
