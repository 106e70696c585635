// The progress sheet of the activity page's long work (a refilter or an export).

#include "VNTActionController.h"

#include "CoalescedProgress.h"
#include "PorgressViewController.h"
#include "Storyboard.h"

#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// The bar counts in thousandths: a progress of 0.2567 becomes step 256, the fraction being cut
// off.
constexpr int kProgressSteps = 1000;

} // namespace

void VNTActionController::presentProgressSheet() {
    // An earlier sheet is closed first, so at most one is up. If the storyboard gives no
    // controller, both sheet fields stay null and the work runs without a sheet.
    dismissProgressSheet();
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("TOOL"));
    auto* sheet = storyboard ? storyboard->instantiate<PorgressViewController>(QStringLiteral("PorgressViewController"))
                             : nullptr;
    if (!sheet)
        return;
    auto* window = new QDialog(view()->window(), Qt::Sheet);
    window->setObjectName(QStringLiteral("progressSheet"));
    window->setWindowModality(Qt::WindowModal);
    sheet->setParent(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet->view());
    if (sheet->progress()) {
        sheet->progress()->setRange(0, kProgressSteps);
        sheet->progress()->setValue(0);
    }
    progressSheet = sheet;
    sheetWindow_ = window;
    // show() returns at once, unlike exec(), so the caller can go on to start its work.
    window->show();
}

void VNTActionController::dismissProgressSheet() {
    if (sheetWindow_) {
        sheetWindow_->hide();
        sheetWindow_->deleteLater();
    }
    sheetWindow_ = nullptr;
    progressSheet = nullptr;
}

// Call this after presentProgressSheet: it binds to the sheet that is up at that moment. Values
// that arrive once that sheet is gone are dropped.
std::shared_ptr<CoalescedProgress> VNTActionController::progressOnSheet() const {
    QPointer<PorgressViewController> sheet = progressSheet;
    return CoalescedProgress::make(dispatch::mainQueue(), [sheet](double value) {
        if (sheet && sheet->progress())
            sheet->progress()->setValue(int(value * kProgressSteps));
    });
}
