/*
 * Ties the scene's names to KextSplitController in the Storyboard registry.
 */
#include "KextScenes.h"

#include "KextSplitController.h"
#include "Storyboard.h"

void registerKextScenes() {
    Storyboard::registerScene<KextSplitController>(QStringLiteral("Main"), QStringLiteral("KextController"));
}
