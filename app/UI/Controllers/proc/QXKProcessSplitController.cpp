#include "QXKProcessSplitController.h"

QXKProcessSplitController::QXKProcessSplitController(QObject* parent) : SplitViewController(parent) {
    setOrientation(Qt::Vertical);
}
