#include "ActionsScenes.h"

#include "ADWController.h"
#include "QXKATableController.h"
#include "Storyboard.h"

void registerActionsScenes() {
    Storyboard::registerScene<ADWController>(QStringLiteral("Actions"), QStringLiteral("ADWController"));
    Storyboard::registerScene<QXKATableController>(QStringLiteral("Actions"),
                                                   QStringLiteral("QXKATableController"));
}
