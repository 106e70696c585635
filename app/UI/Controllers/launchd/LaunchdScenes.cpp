/*
 * Ties the scene's names to VNTLaunchdController in the Storyboard registry.
 */
#include "LaunchdScenes.h"

#include "Storyboard.h"
#include "VNTLaunchdController.h"

void registerLaunchdScenes() {
    Storyboard::registerScene<VNTLaunchdController>(QStringLiteral("Main"), QStringLiteral("LaunchdController"));
}
